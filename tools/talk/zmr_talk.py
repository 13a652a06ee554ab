#!/usr/bin/python3
"""Talks to a camera over its ONVIF audio backchannel with GStreamer's rtspsrc.

Plays the camera's stream (video and audio to fakesinks) and, once its first video packet has
arrived, sends a sine tone back: G.711 mu-law (20 ms packets) or AAC (44.1 kHz stereo, RFC 3640
AAC-hbr), over UDP or interleaved TCP, for the given time. Needs the system's python3
(/usr/bin/python3, which the first line names; a virtual environment's has no gi) with
python3-gi, gir1.2-gstreamer-1.0 and gir1.2-gst-plugins-base-1.0, and the GStreamer plugins
(good, bad for the AAC encoder's parser, libav for avenc_aac).

    tools/talk/zmr_talk.py rtsp://127.0.0.1:8554/live --codec pcmu --transport udp --seconds 5

Prints "pushed N samples" at the end; exits 1 when nothing could be sent.
"""
import argparse
import os
import sys

try:
    import gi
except ImportError:
    # A virtual environment's python3 (or one of another installation) has no GStreamer
    # bindings: they come with the system's packages.
    sys.exit("zmr_talk.py: this Python (%s) lacks GStreamer's bindings (gi); run it as "
             "/usr/bin/python3 %s with Debian's python3-gi, gir1.2-gstreamer-1.0 and "
             "gir1.2-gst-plugins-base-1.0" % (sys.executable, sys.argv[0]))

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

SENDERS = {
    "pcmu": "audiotestsrc is-live=true wave=sine freq={freq} samplesperbuffer=160 ! "
            "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay pt=0 ! appsink name=out emit-signals=true",
    "aac": "audiotestsrc is-live=true wave=sine freq={freq} samplesperbuffer=1024 ! "
           "audio/x-raw,rate=44100,channels=2 ! avenc_aac ! aacparse ! rtpmp4gpay pt=97 ! "
           "appsink name=out emit-signals=true",
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("url")
    ap.add_argument("--codec", choices=sorted(SENDERS), default="pcmu")
    ap.add_argument("--transport", choices=["udp", "tcp"], default="udp")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--freq", type=float, default=440.0)
    args = ap.parse_args()

    Gst.init(None)
    loop = GLib.MainLoop()
    player = Gst.Pipeline.new("player")
    src = Gst.ElementFactory.make("rtspsrc", "src")
    if src is None:
        print("ERROR: rtspsrc is missing (gstreamer1.0-plugins-good)", file=sys.stderr)
        return 1
    src.set_property("location", args.url)
    src.set_property("latency", 200)
    src.set_property("protocols", args.transport)
    Gst.util_set_object_arg(src, "backchannel", "onvif")
    player.add(src)
    sender = Gst.parse_launch(SENDERS[args.codec].format(freq=args.freq))
    state = {"stream": None, "pushed": 0, "started": False}
    kept = []

    encoding = {"pcmu": "PCMU", "aac": "MPEG4-GENERIC"}[args.codec]

    def select_stream(_src, num, caps):
        s = caps.get_structure(0)
        if not s.has_field("a-sendonly"):
            return True
        # Only the backchannel of the chosen codec is set up.
        if s.get_string("encoding-name").upper() != encoding:
            return False
        state["stream"] = num
        return True

    def start_talking():
        if not state["started"] and state["stream"] is not None:
            state["started"] = True
            sender.set_state(Gst.State.PLAYING)
            GLib.timeout_add(int(args.seconds * 1000), loop.quit)
        return False

    def handoff(*_):
        GLib.idle_add(start_talking)

    def pad_added(_src, pad):
        sink = Gst.ElementFactory.make("fakesink", None)
        sink.set_property("sync", False)
        caps = pad.get_current_caps()
        if caps is not None and caps.get_structure(0).get_value("media") == "video":
            sink.set_property("signal-handoffs", True)
            sink.connect("handoff", handoff)
        player.add(sink)
        sink.sync_state_with_parent()
        pad.link(sink.get_static_pad("sink"))

    def new_sample(appsink):
        sample = appsink.emit("pull-sample")
        if sample is not None and state["stream"] is not None:
            # GStreamer 1.22's signal drops one reference of the sample it is given, the one
            # this wrapper holds: the wrapper is kept and never released (the process ends
            # with os._exit), so that reference is not dropped twice.
            kept.append(sample)
            src.emit("push-backchannel-sample", state["stream"], sample)
            state["pushed"] += 1
        return Gst.FlowReturn.OK

    def on_message(_bus, msg):
        if msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            print("ERROR:", err.message, dbg, file=sys.stderr)
            loop.quit()

    src.connect("select-stream", select_stream)
    src.connect("pad-added", pad_added)
    sender.get_by_name("out").connect("new-sample", new_sample)
    player.get_bus().add_signal_watch()
    player.get_bus().connect("message", on_message)
    player.set_state(Gst.State.PLAYING)
    GLib.timeout_add(int((args.seconds + 20) * 1000), loop.quit)  # a bound for a silent camera
    loop.run()
    sender.set_state(Gst.State.NULL)
    player.set_state(Gst.State.NULL)
    print("pushed {} samples".format(state["pushed"]))
    return 0 if state["pushed"] > 0 else 1


if __name__ == "__main__":
    code = main()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
