#!/usr/bin/env bash
# Makes samples/clip.h264, the clip the sample camera serves: 10 s of a moving test pattern,
# 640x360 at 25 fps, H.264 Constrained Baseline level 3.0, one IDR picture per second with
# SPS and PPS in front of each, as a raw Annex B byte stream without SEI units.
#
#   samples/make_clip.sh [output [WIDTHxHEIGHT [bit rate]]]
#       default: samples/clip.h264 beside this script, 640x360, 500k
#   samples/make_clip.sh samples/clip_320x180.h264 320x180 250k
#       the smaller clip the camera switches /video to on SIGUSR1
#
# Needs the Debian ffmpeg (built with libx264). The result depends on the encoder version,
# so the committed clip is the reference; rerun only to change it.
set -euo pipefail

out=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/clip.h264}
size=${2:-640x360}
rate=${3:-500k}
# The rate limits scale with the asked rate: 6/5 of it, in kbit/s.
kbits=${rate%k}
limit="$(( kbits * 6 / 5 ))k"

# -g/-keyint_min 25 and no scene-cut detection: an IDR picture exactly every 25 frames.
# repeat-headers: SPS and PPS before every IDR, as a camera's encoder sends them, so that
# a client can start at any key frame. filter_units drops SEI (type 6): the encoder's
# own informational text is no part of a camera's stream.
ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=$size:rate=25:duration=10" \
    -c:v libx264 -profile:v baseline -level 3.0 -pix_fmt yuv420p \
    -g 25 -keyint_min 25 -sc_threshold 0 \
    -b:v "$rate" -maxrate "$limit" -bufsize "$limit" \
    -x264-params repeat-headers=1 \
    -bsf:v filter_units=remove_types=6 \
    -f h264 "$out"

echo "wrote $out ($(stat -c %s "$out") bytes)"
