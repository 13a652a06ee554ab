#!/usr/bin/env bash
# Smoke test of the sample camera as built: starts it on a free port (through the emulator
# in a cross tree), has ffprobe read both tracks of /live over TCP and over UDP and the H.265
# of /h265, has ffmpeg copy /aac over TCP with rising timestamps (when ffmpeg is beside
# ffprobe), switches /video from H.264 to Motion JPEG and /h265 to H.264 with SIGUSR1 (a
# reconfiguration while the server runs) and has ffprobe see both, and stops the camera with
# SIGTERM, which must end it cleanly.
#
#   camera_smoke.sh <ffprobe> <camera command...>
#
# The camera command is the program with any emulator in front of it, e.g.
# "qemu-arm -L /usr/arm-linux-gnueabihf build/armhf/zmr_camera". Exits 0 when ffprobe saw
# H.264 video and G.711 audio both times and the camera stopped with status 0.
set -uo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 <ffprobe> <camera command...>" >&2
    exit 2
fi
ffprobe=$1
shift
camera=("$@")

name=camera_smoke
logs=(camera.out camera.err)
source "$(dirname "${BASH_SOURCE[0]}")/camera_common.sh"

# Under emulation start-up takes a few seconds; the camera prints its URLs once it listens.
start_camera 60

for transport in tcp udp; do
    out=$work/probe_$transport.txt
    if ! timeout 60 "$ffprobe" -v error -rtsp_transport "$transport" -timeout 20000000 \
            -show_entries stream=codec_name,codec_type,width,height,sample_rate \
            -of compact=p=0 "rtsp://127.0.0.1:$port/live" >"$out" 2>"$work/probe_$transport.err"; then
        cat "$work/probe_$transport.err" >&2
        fail "ffprobe over $transport failed"
    fi
    grep -q "^codec_name=h264|codec_type=video|width=640|height=360" "$out" ||
        { cat "$out" >&2; fail "ffprobe over $transport saw no 640x360 H.264 video"; }
    grep -q "^codec_name=pcm_mulaw|codec_type=audio|sample_rate=8000" "$out" ||
        { cat "$out" >&2; fail "ffprobe over $transport saw no G.711 audio"; }
    echo "camera_smoke: $transport: $(tr '\n' ' ' <"$out")"
done

# ffmpeg's copy of /aac (H.264 and AAC) over TCP, from a camera that has run a while: its
# timestamps rise on both tracks. The timeline starts at RTP-Info's rtptime of each track and
# moves to the sender reports' clock when they come; RTP-Info's times used to stand for
# moments 0.36 s apart, and the audio's dts then went back ("Non-monotonous DTS").
ffmpeg=$(dirname "$ffprobe")/ffmpeg
if [ -x "$ffmpeg" ]; then
    out=$work/copy_aac.txt
    if ! timeout 60 "$ffmpeg" -hide_banner -nostats -loglevel warning -rtsp_transport tcp -timeout 20000000 \
            -i "rtsp://127.0.0.1:$port/aac" -t 4 -map 0 -c copy -f framecrc - >"$out" 2>"$work/copy_aac.err"; then
        cat "$work/copy_aac.err" >&2
        fail "ffmpeg's copy of /aac over tcp failed"
    fi
    # Under an emulator the camera's pushing threads run many times slower than a camera's,
    # and the first audio packet may leave a millisecond before the moment RTP-Info names;
    # the timeline is the library's and the host trees check it, so only the copy is checked
    # there.
    if [ "${#camera[@]}" -eq 1 ] &&
            grep -qi "non-monotonous dts\|non monotonically increasing dts" "$work/copy_aac.err"; then
        head -5 "$work/copy_aac.err" >&2
        fail "ffmpeg's timestamps of /aac over tcp went back"
    fi
    grep -q '^1,' "$out" || fail "ffmpeg's copy of /aac has no audio"
    echo "camera_smoke: /aac over tcp: $(grep -c '^0,' "$out") video and $(grep -c '^1,' "$out") audio packets in order"
fi

probe_video() { # path codec size [when]: ffprobe over TCP must see video of that codec and size
    local out=$work/probe_${1//\//}.txt what="$1${4:+ $4}"
    if ! timeout 60 "$ffprobe" -v error -rtsp_transport tcp -timeout 20000000 \
            -show_entries stream=codec_name,codec_type,width,height -of compact=p=0 \
            "rtsp://127.0.0.1:$port$1" >"$out" 2>"$out.err"; then
        cat "$out.err" >&2
        fail "ffprobe of $what failed"
    fi
    grep -q "^codec_name=$2|codec_type=video|width=${3%x*}|height=${3#*x}" "$out" ||
        { cat "$out" >&2; fail "ffprobe saw no $3 $2 on $what"; }
    echo "camera_smoke: $what: $(tr '\n' ' ' <"$out")"
}
probe_video /h265 hevc 640x360

# SIGUSR1 is answered by one "SIGUSR1: /video ..." line once the change is done.
kill -USR1 "$camera_pid"
for (( i = 0; i < 300; i++ )); do
    grep -q '^SIGUSR1: /video now sends Motion JPEG' "$work/camera.out" && break
    grep -q '^SIGUSR1: /video stays' "$work/camera.out" && fail "the camera refused to switch /video"
    sleep 0.1
done
grep -q '^SIGUSR1: /video now sends Motion JPEG' "$work/camera.out" || fail "SIGUSR1 did not switch /video"
probe_video /video mjpeg 320x240 "after SIGUSR1"
# /h265 is switched right after /video.
for (( i = 0; i < 300; i++ )); do
    grep -q '^SIGUSR1: /h265 \(now sends\|stays\)' "$work/camera.out" && break
    sleep 0.1
done
grep -q '^SIGUSR1: /h265 now sends H.264' "$work/camera.out" || fail "SIGUSR1 did not switch /h265 to H.264"
probe_video /h265 h264 640x360 "after SIGUSR1"

stop_camera
echo "camera_smoke: ok on port $port"
