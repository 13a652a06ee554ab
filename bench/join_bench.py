#!/usr/bin/python3
"""Join-to-first-picture: the time from a client's PLAY to its first decoded video frame,
for viewers who join a live 640x360 stream with a 2 s GOP at random moments.

Three servers run side by side in one run:
  requests    the sample camera in live mode, which encodes an IDR when the library asks
  no-requests the same camera without the key-frame request callback (--no-keyframe-requests):
              a viewer waits for the encoder's next regular key frame
  gst-server  GStreamer's RTSP server (bench/gst_rtsp_server.py) serving a clip of the same
              size, rate and GOP made by ffmpeg

While a recorder watches each stream throughout, three clients join each of them N times
(default 50), one join after the other:
  ffmpeg            -frames:v 1 to framecrc with ffmpeg's defaults; PLAY is seen in its trace
                    log, the picture as the first video line of its output
  ffmpeg low-delay  the same with -probesize 32 -analyzeduration 0 (no probing beyond what
                    the SDP tells: its parameter sets give the size) and -flags low_delay (no
                    frame-threaded decoding, which holds the first picture back by one frame
                    per decoding thread)
  GStreamer         rtspsrc ! rtph264depay ! avdec_h264 ! fakesink in this process; PLAY is
                    seen in rtspsrc's before-send signal, the picture in the sink's first
                    handoff from the first key frame on (pictures decoded without their
                    references do not count)

Two patterns of joins:
  independent  a pause of 0.6 to 2.6 s chosen at random before each join: every join lands
               at a random point of the GOP and more than the coalescing interval (500 ms)
               after the previous join's request, so each join is measured on its own
  crowd        (the requests server only) a pause of 0 to 0.4 s: each join comes less than
               the interval after the previous one's request, as when viewers switch to the
               camera one after the other, and may wait for the interval to end; this row
               shows what coalescing costs a viewer

Run with Debian's interpreter (the gi bindings are a Debian package), from the source tree:

    /usr/bin/python3 bench/join_bench.py [--build build/default] [--joins 50] [--seed 1]

Prints one table row per server, pattern and client: median and 95th percentile in
milliseconds, and how many joins saw no picture within 10 s.
"""

import argparse
import os
import random
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
from gi.repository import Gst, GstRtsp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TIMEOUT = 10.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, deadline):
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def make_clip(path):
    """A 640x360, 25 fps clip with a key frame every 50 pictures and no B-frames."""
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=640x360:rate=25", "-t", "40", "-c:v", "libx264", "-profile:v", "baseline",
                    "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-bf", "0", "-b:v", "1000k",
                    "-f", "h264", path], check=True)


# A viewer that wants the picture at once: no probing beyond what the SDP tells, and no
# frame-threaded decoding. -fflags nobuffer is left out: it drops the packets read while
# probing, and with a key frame at once that is the key frame (a video-only stream then waits
# for the next one).
FFMPEG_LOW_DELAY = ["-probesize", "32", "-analyzeduration", "0", "-flags", "low_delay"]


def ffmpeg_join(url, options=()):
    """Seconds from PLAY to the first decoded video frame, or None."""
    proc = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "trace"] + list(options) +
                            ["-rtsp_transport", "tcp", "-i", url,
                             "-map", "0:v:0", "-frames:v", "1", "-flush_packets", "1", "-f", "framecrc", "-"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    play = [None]

    def read_log():
        for line in proc.stderr:
            if play[0] is None and line.startswith(b"PLAY "):
                play[0] = time.monotonic()

    reader = threading.Thread(target=read_log, daemon=True)
    reader.start()
    timer = threading.Timer(TIMEOUT, proc.kill)
    timer.start()
    picture = None
    for line in proc.stdout:
        if line.startswith(b"0,"):
            picture = time.monotonic()
            break
    proc.kill()
    proc.wait()
    timer.cancel()
    reader.join(2)
    if picture is None or play[0] is None:
        return None
    return picture - play[0]


def gst_join(url):
    """The same through GStreamer's RTSP client and decoder."""
    pipeline = Gst.parse_launch(
        "rtspsrc name=src protocols=tcp latency=0 location=%s ! application/x-rtp,media=video ! "
        "rtph264depay name=depay ! avdec_h264 ! fakesink name=sink signal-handoffs=true sync=false" % url)
    play = [None]
    key = [False]
    picture = [None]
    done = threading.Event()

    # The decoder shows pictures decoded without their references too: only those from the
    # first key frame on count.
    def depayloaded(_pad, info):
        buf = info.get_buffer()
        if buf is not None and not buf.has_flags(Gst.BufferFlags.DELTA_UNIT):
            key[0] = True
        return Gst.PadProbeReturn.OK

    def before_send(_src, msg):
        if msg.get_type() == GstRtsp.RTSPMsgType.REQUEST:
            res, method, _uri, _version = msg.parse_request()
            if method == GstRtsp.RTSPMethod.PLAY and play[0] is None:
                play[0] = time.monotonic()
        return True

    def handoff(_sink, _buffer, _pad):
        if picture[0] is None and key[0]:
            picture[0] = time.monotonic()
            done.set()

    pipeline.get_by_name("src").connect("before-send", before_send)
    pipeline.get_by_name("depay").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, depayloaded)
    pipeline.get_by_name("sink").connect("handoff", handoff)
    pipeline.set_state(Gst.State.PLAYING)
    done.wait(TIMEOUT)
    pipeline.set_state(Gst.State.NULL)
    if picture[0] is None or play[0] is None:
        return None
    return picture[0] - play[0]


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


CLIENTS = (
    ("ffmpeg", ffmpeg_join),
    ("ffmpeg low-delay", lambda url: ffmpeg_join(url, FFMPEG_LOW_DELAY)),
    ("GStreamer", gst_join),
)
# Pause before each join, seconds.
PATTERNS = {"independent": (0.6, 2.6), "crowd": (0.0, 0.4)}


def measure(name, url, patterns, joins, rng, results):
    for pattern in patterns:
        low, high = PATTERNS[pattern]
        for client, join in CLIENTS:
            times, failed = [], 0
            for _ in range(joins):
                time.sleep(rng.uniform(low, high))
                t = join(url)
                if t is None:
                    failed += 1
                else:
                    times.append(t * 1000.0)
            results[(name, pattern, client)] = (times, failed)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    ap.add_argument("--joins", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    Gst.init(None)
    camera = os.path.join(args.build, "zmr_camera")
    if not os.access(camera, os.X_OK):
        sys.exit("no sample camera at %s (build the zmr_camera target)" % camera)

    tmp = tempfile.mkdtemp(prefix="zmr_join_")
    clip = os.path.join(tmp, "gop2s.h264")
    make_clip(clip)
    ports = [free_port() for _ in range(3)]
    # Name, command, port, path, patterns of joins.
    servers = [
        ("requests", [camera, "--encode", "--port", str(ports[0]), "--http-port", "0"], ports[0], "/live",
         ("independent", "crowd")),
        ("no-requests", [camera, "--encode", "--no-keyframe-requests", "--port", str(ports[1]), "--http-port", "0"],
         ports[1], "/live", ("independent",)),
        ("gst-server", ["/usr/bin/python3", os.path.join(HERE, "gst_rtsp_server.py"), "--port", str(ports[2]),
                        "--clip", clip, "--address", "127.0.0.1"], ports[2], "/video", ("independent",)),
    ]
    procs = []
    try:
        for name, argv, port, _path, _patterns in servers:
            log = open(os.path.join(tmp, name + ".log"), "wb")
            procs.append(subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))
        deadline = time.monotonic() + 20
        for name, _argv, port, _path, _patterns in servers:
            if not wait_for_port(port, deadline):
                sys.exit("%s did not start (log in %s)" % (name, tmp))
        # A recorder watches each stream throughout, as on a camera in service: the servers'
        # encoders and pipelines run, and a joiner comes in at a random point of the GOP.
        for name, _argv, port, path, _patterns in servers:
            procs.append(subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "quiet", "-rtsp_transport", "tcp",
                                           "-i", "rtsp://127.0.0.1:%d%s" % (port, path), "-map", "0:v:0", "-c",
                                           "copy", "-f", "null", "-"], stdin=subprocess.DEVNULL))
        time.sleep(3)
        results = {}
        threads = []
        for i, (name, _argv, port, path, patterns) in enumerate(servers):
            url = "rtsp://127.0.0.1:%d%s" % (port, path)
            t = threading.Thread(target=measure,
                                 args=(name, url, patterns, args.joins, random.Random(args.seed + i), results))
            t.start()
            threads.append(t)
        for t in threads:
            t.join()
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()

    print("join-to-first-picture, 640x360, 25 fps, 2 s GOP, %d joins per row, TCP" % args.joins)
    print("| server | joins | client | median (ms) | 95th percentile (ms) | no picture |")
    print("|---|---|---|---:|---:|---:|")
    for name, _argv, _port, _path, patterns in servers:
        for pattern in patterns:
            for client, _join in CLIENTS:
                times, failed = results.get((name, pattern, client), ([], args.joins))
                if times:
                    print("| %s | %s | %s | %.0f | %.0f | %d |" % (name, pattern, client, statistics.median(times),
                                                                   percentile(times, 95), failed))
                else:
                    print("| %s | %s | %s | - | - | %d |" % (name, pattern, client, failed))

if __name__ == "__main__":
    main()
