#!/usr/bin/env bash
# Makes the Motion JPEG and AAC samples the sample camera serves on /mjpeg and /aac, and the
# still picture the tests build the chip-variant frames from:
#
#   clip.mjpeg         1 s of a moving test pattern, 320x240, 25 JPEG files one after another
#                      (baseline, 4:2:0, quality 50, the standard Huffman tables, no restart
#                      markers)
#   still_restart.jpg  the clip's first picture as one JPEG with a restart marker behind every
#                      row of MCUs (interval 20)
#   tone.aac           2 s of a 1 kHz sine, 48 kHz mono, AAC LC at 64 kbit/s as ADTS frames
#                      without CRC
#
#   samples/make_mjpeg_aac.sh [output-dir]      (default: samples/ beside this script)
#
# Needs Debian's ffmpeg (the pattern, the tone and its AAC encoder) and cjpeg from
# libjpeg-turbo-progs. cjpeg at a quality of 1 to 99 writes the standard tables scaled the way
# RFC 2435 derives them from Q (quality 50 is the standard tables themselves), so a receiver
# rebuilds the same tables from Q alone. The encoders' output may vary between versions, so
# the committed files are the reference; rerun only to change them.
set -euo pipefail

out=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
quality=50
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in ffmpeg cjpeg; do
    command -v "$tool" >/dev/null 2>&1 || { echo "make_mjpeg_aac.sh: '$tool' is missing" >&2; exit 1; }
done

ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25:duration=1 \
    -f image2 -c:v ppm "$work/frame%02d.ppm"
: > "$out/clip.mjpeg"
for frame in "$work"/frame*.ppm; do
    # -baseline keeps every table entry within 8 bits; no -optimize: the standard Huffman
    # tables, the only ones RFC 2435 receivers know.
    cjpeg -quality "$quality" -baseline "$frame" >> "$out/clip.mjpeg"
done
cjpeg -quality "$quality" -baseline -restart 1 "$work/frame01.ppm" > "$out/still_restart.jpg"

ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=2 \
    -c:a aac -b:a 64k -ac 1 -f adts "$out/tone.aac"

for f in clip.mjpeg still_restart.jpg tone.aac; do
    echo "wrote $out/$f ($(stat -c %s "$out/$f") bytes)"
done
