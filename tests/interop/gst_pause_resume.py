#!/usr/bin/python3
"""Plays an RTSP URL with GStreamer's rtspsrc, pauses it through the pipeline's PAUSED state,
resumes it with PLAYING and checks that pictures are decoded before and after, without an
error or a discontinuity warning on the bus.

    gst_pause_resume.py URL PROTOCOLS

Prints one line "decoded before=N after=M" and exits 0 on success; on failure prints what went
wrong and exits 1.
"""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    url, protocols = sys.argv[1], sys.argv[2]
    Gst.init(None)
    # async=false: a sink that waited for a preroll buffer in PAUSED would never get one from
    # a live source that the server stopped, and the pipeline would hang in the change.
    pipeline = Gst.parse_launch(
        f"rtspsrc location={url} protocols={protocols} latency=200 ! rtph264depay ! h264parse "
        "! avdec_h264 ! fakesink name=sink sync=false async=false")
    decoded = [0]

    def on_buffer(pad, info):
        decoded[0] += 1
        return Gst.PadProbeReturn.OK

    pipeline.get_by_name("sink").get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, on_buffer)
    bus = pipeline.get_bus()
    problems = []

    def pump(seconds, until=None):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            msg = bus.timed_pop(50 * Gst.MSECOND)
            if msg is not None:
                if msg.type == Gst.MessageType.ERROR:
                    err, dbg = msg.parse_error()
                    problems.append(f"error: {err.message} ({dbg})")
                elif msg.type == Gst.MessageType.WARNING:
                    err, dbg = msg.parse_warning()
                    problems.append(f"warning: {err.message} ({dbg})")
            if problems or (until is not None and until()):
                return

    pipeline.set_state(Gst.State.PLAYING)
    pump(15, lambda: decoded[0] >= 25)
    before = decoded[0]
    pipeline.set_state(Gst.State.PAUSED)
    pump(2)
    paused_at = decoded[0]
    pipeline.set_state(Gst.State.PLAYING)
    pump(15, lambda: decoded[0] >= paused_at + 25)
    after = decoded[0] - paused_at
    pipeline.set_state(Gst.State.NULL)
    print(f"decoded before={before} after={after}")
    for p in problems:
        print(p)
    ok = before >= 25 and after >= 25 and not problems
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
