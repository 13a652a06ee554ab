# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # sets variables for the scripts that source it, reads their $root and $tmp
# Helpers shared by bench/serve_compare.sh and bench/cycle_compare.sh, which load the sample
# camera and GStreamer's RTSP server (bench/gst_rtsp_server.py) with tools/zmr_load. Sourced,
# not run. Expects $root (the source tree) and $tmp (a scratch directory) to be set.

python=/usr/bin/python3  # Debian's interpreter: the gi bindings are a Debian package
gst_script="$root/bench/gst_rtsp_server.py"
gst_packages="python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-rtsp gstreamer1.0-plugins-base
    gstreamer1.0-plugins-good gstreamer1.0-plugins-bad"

# The server, the load client and the extra watching client of the run in progress (empty
# once reaped, so that no reused process id is signalled); compare_prepare's trap stops them
# on exit.
server_pid=""
load_pid=""
watcher_pid=""

# shellcheck disable=SC2317  # run by the trap
compare_cleanup() {
    local p
    for p in $load_pid $watcher_pid $server_pid; do
        kill -TERM "$p" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$p" 2>/dev/null || true
    done
    rm -rf "$tmp"
}

# Installs the traps, raises the open-file limit (many clients take the server a connection
# and a socket pair each) and builds the sample camera and the load client (Release, tests
# off) in the build directory $1; sets camera and load. Exits when the build fails.
compare_prepare() {
    trap compare_cleanup EXIT
    trap 'exit 130' INT TERM
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    if ! { cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZMR_BUILD_TESTS=OFF -DZMR_BUILD_BENCH=ON &&
           ninja -C "$1" zmr_camera zmr_load; } >"$tmp/build.log" 2>&1; then
        cat "$tmp/build.log" >&2
        exit 1
    fi
    camera="$1/zmr_camera"
    load="$1/tools/zmr_load/zmr_load"
}

# Sets server_cpu and load_cpu: $ZMR_COMPARE_CPUS ("server load"), or the first two CPUs this
# script may run on.
pick_cpus() {
    if [ -n "${ZMR_COMPARE_CPUS:-}" ]; then
        read -r server_cpu load_cpu <<<"$ZMR_COMPARE_CPUS"
        return
    fi
    local allowed r c
    local -a cpus=() ranges=()
    allowed="$(taskset -cp $$ 2>/dev/null | sed 's/.*: //')"
    IFS=, read -r -a ranges <<<"$allowed"
    for r in "${ranges[@]}"; do
        if [[ "$r" == *-* ]]; then
            for c in $(seq "${r%-*}" "${r#*-}"); do cpus+=("$c"); done
        else
            cpus+=("$r")
        fi
        [ "${#cpus[@]}" -ge 2 ] && break
    done
    server_cpu="${cpus[0]:-0}"
    load_cpu="${cpus[1]:-$server_cpu}"
}

# Sets gst_skip to the reason GStreamer's server cannot run here (empty when it can),
# installing its packages first when they are missing (as scripts/test.sh installs its own).
check_gstreamer() {
    local pkg missing=() sudo=()
    gst_skip=""
    if command -v dpkg-query >/dev/null 2>&1; then
        for pkg in $gst_packages; do
            dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
        done
    fi
    if [ "${#missing[@]}" -gt 0 ]; then
        [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && sudo=(sudo -n)
        echo "$(basename "$0"): installing ${missing[*]}" >&2
        if ! { command -v apt-get >/dev/null 2>&1 &&
               "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
               "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
             } >"$tmp/apt.log" 2>&1; then
            gst_skip="the packages ${missing[*]} could not be installed (see apt-get's output above)"
            tail -5 "$tmp/apt.log" >&2
        fi
    fi
    if [ -z "$gst_skip" ] && ! [ -x "$python" ]; then
        gst_skip="$python is missing"
    fi
    if [ -z "$gst_skip" ] && ! "$python" "$gst_script" --check 2>"$tmp/check.log"; then
        gst_skip="GStreamer's RTSP server cannot run: $(tr '\n' ' ' <"$tmp/check.log")"
    fi
}

free_port() {
    "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null ||
        python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for a line matching $2 in file $1 while process $3 lives.
wait_for_line() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Sleeps in the background, so that a signal to the script runs its trap at once.
pause() {
    sleep "$1" &
    wait $! || true
}

# Stops the server of the run ($server_pid: SIGTERM, then SIGKILL after 5 s) and reaps it.
stop_server() {
    [ -n "$server_pid" ] || return 0
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

# Starts a server pinned to $server_cpu on port $3 serving clip $4 on /video: "ours" (the
# camera $2, with the options in $camera_args when set, else --http-port 0) or "gst"; sets server_pid, returns non-zero when it does not start. Its output
# goes to $5.server.out and $5.server.err.
start_server() {
    local which="$1" camera="$2" port="$3" clip="$4" log="$5" ready name
    if [ "$which" = ours ]; then
        # No HTTP tunnelling port: its default, 8080, may be taken on a shared machine. Every
        # load client connects from loopback, all at once: the cap on sessions that have not
        # played yet per client address would refuse most of them, so it is lifted.
        # shellcheck disable=SC2086  # camera_args: words to pass
        ZMR_RTSP_IDLE_PER_ADDRESS=0 taskset -c "$server_cpu" "$camera" --port "$port" ${camera_args---http-port 0} --clip "$clip" \
            --max-clients "${max_clients:-64}" \
            >"$log.server.out" 2>"$log.server.err" &
        ready="serving on port"; name="the camera"
    else
        taskset -c "$server_cpu" "$python" "$gst_script" --port "$port" --clip "$clip" \
            >"$log.server.out" 2>"$log.server.err" &
        ready="^listening on"; name="GStreamer's server"
    fi
    server_pid=$!
    if ! wait_for_line "$log.server.out" "$ready" "$server_pid"; then
        echo "$(basename "$0"): $name did not start on port $port:" >&2
        tail -5 "$log.server.err" >&2
        stop_server
        return 1
    fi
}
