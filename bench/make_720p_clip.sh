#!/usr/bin/env bash
# Makes the larger clip bench/serve_compare.sh can serve: 1280x720 at 25 fps, H.264 at about
# 2 Mbit/s (constant bit rate, Constrained Baseline, a key frame every second, one slice per
# picture), 10 seconds of ffmpeg's moving test pattern, as an Annex B byte stream. Nothing of
# it is bundled; the clip is made where it is needed.
# Usage: bench/make_720p_clip.sh OUTPUT.h264
set -euo pipefail
out="${1:?usage: $0 OUTPUT.h264}"
command -v ffmpeg >/dev/null 2>&1 || { echo "make_720p_clip: ffmpeg is missing" >&2; exit 1; }
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=10" \
    -c:v libx264 -profile:v baseline -pix_fmt yuv420p -preset veryfast -tune zerolatency \
    -b:v 2M -maxrate 2M -bufsize 1M -g 25 -keyint_min 25 -sc_threshold 0 -x264-params slices=1 \
    -bsf:v h264_mp4toannexb -f h264 "$out"
