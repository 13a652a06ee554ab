#!/usr/bin/env bash
# Makes samples/clip.h265, the clip the sample camera serves on /h265: 4 s of a moving test
# pattern, 640x360 at 25 fps, H.265 Main, one IRAP picture (IDR) per second with VPS, SPS and
# PPS in front of each, as a raw Annex B byte stream without SEI units.
#
#   samples/make_h265_clip.sh [output [pixel format]]
#       default: samples/clip.h265 beside this script, yuv420p (Main)
#   samples/make_h265_clip.sh /tmp/main10.h265 yuv420p10le
#       the same pattern in Main 10, for looking at a 10-bit SPS
#
# Needs the Debian ffmpeg (built with libx265). The result depends on the encoder version,
# so the committed clip is the reference; rerun only to change it.
set -euo pipefail

out=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/clip.h265}
pix=${2:-yuv420p}

# keyint=min-keyint=25 and no scene-cut detection: an IRAP picture exactly every 25 frames;
# open-gop=0 makes them IDR pictures. repeat-headers: VPS, SPS and PPS before every IRAP
# picture, as a camera's encoder sends them, so that a client can start at any of them.
# bframes=0: a camera's low-delay stream. filter_units drops SEI (types 39 and 40): the
# encoder's own informational text is no part of a camera's stream.
ffmpeg -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=640x360:rate=25:duration=4" \
    -c:v libx265 -pix_fmt "$pix" -b:v 400k \
    -x265-params "log-level=error:keyint=25:min-keyint=25:scenecut=0:open-gop=0:bframes=0:repeat-headers=1:info=0" \
    -bsf:v filter_units=remove_types=39\|40 \
    -f hevc "$out"

echo "wrote $out ($(stat -c %s "$out") bytes)"
