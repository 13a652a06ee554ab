# Sourced by the sample camera's script tests: the work folder, failure with the camera's
# logs, start-up on a free port and a clean stop. The test sets before sourcing it:
#   name    the prefix of its messages
#   camera  the camera command, an array (any emulator in front of the program)
#   logs    the files of the work folder whose tails a failure shows, an array
# and gets $work (removed at exit, the camera killed first if it still runs), $camera_pid and,
# once start_camera returns, $port.

work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
camera_pid=
port=
cleanup() {
    if [ -n "$camera_pid" ] && kill -0 "$camera_pid" 2>/dev/null; then
        kill -KILL "$camera_pid" 2>/dev/null
        wait "$camera_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "$name: $*" >&2
    for f in "${logs[@]}"; do
        [ -s "$work/$f" ] && { echo "--- $f"; tail -n 30 "$work/$f"; }
    done
    exit 1
}

# start_camera <seconds> [camera options...]: starts the camera with the options on a port
# nobody listens on, its output in camera.out and camera.err, and waits up to <seconds> for
# the line saying it serves. The camera refuses to start on a taken port, so five random ones
# are tried.
start_camera() {
    local deadline=$1 candidate started i
    shift
    port=
    for _ in 1 2 3 4 5; do
        candidate=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
        "${camera[@]}" --port "$candidate" --http-port 0 "$@" >"$work/camera.out" 2>"$work/camera.err" &
        camera_pid=$!
        started=0
        for (( i = 0; i < deadline * 10; i++ )); do
            if grep -q "^Sample camera serving on port $candidate" "$work/camera.out" 2>/dev/null; then
                started=1
                break
            fi
            kill -0 "$camera_pid" 2>/dev/null || break
            sleep 0.1
        done
        if [ "$started" -eq 1 ]; then
            port=$candidate
            return
        fi
        kill -0 "$camera_pid" 2>/dev/null && fail "the camera did not report that it serves within $deadline s"
        wait "$camera_pid" 2>/dev/null
        camera_pid=
    done
    fail "the camera did not start on any of five ports"
}

# stop_camera: SIGTERM must end the camera within 30 s with status 0.
stop_camera() {
    local i rc
    kill -TERM "$camera_pid"
    for (( i = 0; i < 300; i++ )); do
        kill -0 "$camera_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$camera_pid" 2>/dev/null && fail "the camera did not stop within 30 s of SIGTERM"
    wait "$camera_pid"
    rc=$?
    camera_pid=
    [ "$rc" -eq 0 ] || fail "the camera exited with status $rc after SIGTERM"
}
