#!/usr/bin/python3
"""Plays an RTSP URL (rtsp:// or rtsph://) with GStreamer's rtspsrc and decodes its H.264 video
and G.711 audio, linking each of rtspsrc's pads as it appears (gst-launch's delayed links
behind caps filters can leave a pad unlinked when a second stream starts first).

    gst_decode_av.py URL PICTURES AUDIO_BUFFERS

Prints "decoded video=N audio=M" and exits 0 once both counts are reached without an error
on the bus; exits 1 on an error or after 30 s.
"""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def main():
    url, want_video, want_audio = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    Gst.init(None)
    pipeline = Gst.Pipeline.new("av")
    src = Gst.ElementFactory.make("rtspsrc")
    src.set_property("location", url)
    src.set_property("latency", 200)
    pipeline.add(src)
    counts = {"video": 0, "audio": 0}
    chains = {"video": "rtph264depay ! h264parse ! avdec_h264", "audio": "rtppcmudepay ! mulawdec"}

    def on_pad(_src, pad):
        caps = pad.get_current_caps() or pad.query_caps(None)
        media = caps.get_structure(0).get_string("media")
        if media not in chains:
            return
        branch = Gst.parse_bin_from_description(chains[media] + " ! fakesink name=sink sync=false", True)
        pipeline.add(branch)
        branch.sync_state_with_parent()

        def count(_pad, _info, kind=media):
            counts[kind] += 1
            return Gst.PadProbeReturn.OK

        branch.get_by_name("sink").get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, count)
        pad.link(branch.get_static_pad("sink"))

    src.connect("pad-added", on_pad)
    bus = pipeline.get_bus()
    pipeline.set_state(Gst.State.PLAYING)
    end = time.monotonic() + 30
    error = None
    while time.monotonic() < end and error is None:
        msg = bus.timed_pop_filtered(50 * Gst.MSECOND, Gst.MessageType.ERROR)
        if msg is not None:
            err, dbg = msg.parse_error()
            error = f"{err.message} ({dbg})"
        if counts["video"] >= want_video and counts["audio"] >= want_audio:
            break
    pipeline.set_state(Gst.State.NULL)
    print(f"decoded video={counts['video']} audio={counts['audio']}")
    if error:
        print(f"error: {error}")
    return 0 if error is None and counts["video"] >= want_video and counts["audio"] >= want_audio else 1


if __name__ == "__main__":
    sys.exit(main())
