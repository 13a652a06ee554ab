#!/usr/bin/env bash
# The sample camera's --talk-out writes each talk to a file of its own: GStreamer's rtspsrc
# (tools/talk/zmr_talk.py) talks to it three times from the same address, AAC over UDP, AAC
# over interleaved TCP and G.711 over UDP, and each talk must be a file that decodes on its own
# to about the length that was said. (All talks used to be appended to one file, which a
# player could not play past the first.)
#
#   camera_talk.sh <ffmpeg> <camera command...>
#
# Exits 77 (skipped) when the system's Python lacks GStreamer's bindings.
set -uo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 <ffmpeg> <camera command...>" >&2
    exit 2
fi
ffmpeg=$1
shift
camera=("$@")
talk=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tools/talk/zmr_talk.py

if ! /usr/bin/python3 -c "import gi; gi.require_version('Gst', '1.0'); from gi.repository import Gst" 2>/dev/null; then
    echo "camera_talk: GStreamer's Python bindings are not installed (scripts/test.sh installs them); skipped"
    exit 77
fi

name=camera_talk
logs=(camera.out camera.err talk.out)
source "$(dirname "${BASH_SOURCE[0]}")/camera_common.sh"

start_camera 60 --talk-out "$work/talk.ulaw"

# codec | transport | the file the talk must land in | its sample rate when decoded
talks=(
    "aac|udp|talk-1.aac|44100"
    "aac|tcp|talk-2.aac|44100"
    "pcmu|udp|talk-3.ulaw|8000"
)
seconds=2
for entry in "${talks[@]}"; do
    IFS='|' read -r codec transport file rate <<<"$entry"
    timeout 120 /usr/bin/python3 "$talk" "rtsp://127.0.0.1:$port/live" --codec "$codec" \
        --transport "$transport" --seconds "$seconds" >"$work/talk.out" 2>&1 ||
        fail "zmr_talk.py ($codec over $transport) failed"
    # The camera names the file when the talk's first payload arrives.
    for (( i = 0; i < 100; i++ )); do
        grep -q "^Talk from 127.0.0.1: .*/$file\$" "$work/camera.out" && break
        sleep 0.1
    done
    grep -q "^Talk from 127.0.0.1: .*/$file\$" "$work/camera.out" ||
        fail "$codec over $transport: the camera did not open $file"
done

# All talks are written once the camera has stopped.
stop_camera

[ "$(ls "$work" | grep -c '^talk-')" -eq "${#talks[@]}" ] || fail "files written: $(ls "$work" | tr '\n' ' ')"
for entry in "${talks[@]}"; do
    IFS='|' read -r codec transport file rate <<<"$entry"
    if [ "$codec" = pcmu ]; then
        input=(-f mulaw -ar 8000 -ac 1 -i "$work/$file")
    else
        input=(-f aac -i "$work/$file")
    fi
    pcm=$work/$file.pcm
    "$ffmpeg" -nostdin -v error "${input[@]}" -f s16le -ac 1 -ar "$rate" -y "$pcm" 2>"$work/decode.err" ||
        fail "$file does not decode: $(cat "$work/decode.err")"
    [ -s "$work/decode.err" ] && fail "$file decodes with errors: $(head -n 5 "$work/decode.err")"
    # Two bytes per sample; what was said lasts $seconds s, give or take the start and end.
    ms=$(( $(stat -c %s "$pcm") * 1000 / 2 / rate ))
    if [ "$ms" -lt $(( seconds * 500 )) ] || [ "$ms" -gt $(( seconds * 1500 )) ]; then
        fail "$file holds $ms ms of audio, expected about $(( seconds * 1000 ))"
    fi
    echo "camera_talk: $codec over $transport: $file, $ms ms"
done
echo "camera_talk: ok"
