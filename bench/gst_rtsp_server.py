#!/usr/bin/python3
"""GStreamer's RTSP server serving the bundled clip live, as the reference of
bench/serve_compare.sh.

One mount, /video: appsrc -> h264parse -> rtph264pay, shared by all clients, over UDP and
TCP. A feeder thread cuts samples/clip.h264 into access units the way the sample camera
does (every start code rewritten to 00 00 00 01) and pushes one access unit every 40 ms
(25 fps) in a loop on absolute deadlines, whether or not anyone watches, as a camera's
encoder does; appsrc stamps each buffer with the running time when it is pushed.

Run with Debian's interpreter (the gi bindings are a Debian package):

    /usr/bin/python3 bench/gst_rtsp_server.py --port 8554 [--clip FILE] [--address 127.0.0.1]
        [--backlog N] [--tls-cert FILE --tls-key FILE]
    /usr/bin/python3 bench/gst_rtsp_server.py --check    (are the elements installed?)

With --tls-cert and --tls-key (PEM files) the port speaks RTSP over TLS (rtsps://) instead,
media interleaved only, with the same certificate and key the library is given in the TLS
comparison (bench/tls_compare.py).

Prints "listening on rtsp://ADDRESS:PORT/video" (rtsps:// with TLS) once the socket is bound;
stops on SIGINT or SIGTERM.
"""

import argparse
import os
import signal
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

FPS = 25
MOUNT = "/video"


def nal_units(data):
    """Yields the NAL units of an Annex B byte stream (start codes 00 00 01 or 00 00 00 01),
    without start code and without the zero bytes that trail a unit."""
    n = len(data)
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        start = i + 3
        nxt = data.find(b"\x00\x00\x01", start)
        end = n if nxt < 0 else nxt
        while end > start and data[end - 1] == 0:
            end -= 1
        if end > start:
            yield data[start:end]
        i = nxt


def access_units(data):
    """Cuts the byte stream into access units: (bytes with 4-byte start codes, is_key).
    A new unit begins with a delimiter, SEI or parameter set after a picture, or with a slice
    whose first_mb_in_slice is 0 (its first coded bit is 1)."""
    units = []
    current, key, in_picture = [], False, False
    for nal in nal_units(data):
        t = nal[0] & 0x1F
        starts_picture = t in (1, 5) and len(nal) > 1 and (nal[1] & 0x80) != 0
        if current and in_picture and (6 <= t <= 9 or starts_picture):
            units.append((b"".join(current), key))
            current, key, in_picture = [], False, False
        if t in (1, 5):
            in_picture = True
        if t == 5:
            key = True
        current.append(b"\x00\x00\x00\x01" + nal)
    if current:
        units.append((b"".join(current), key))
    return units


class Feeder:
    """Pushes the clip at 25 fps into the appsrc of the current shared media, if there is
    one. A media that has just been made starts at the next key frame."""

    def __init__(self, units):
        self.units = units
        # Guards appsrc and waiting_for_key; taken by the feeder thread and by the main loop's
        # media callbacks, never while another lock is held.
        self.lock = threading.Lock()
        self.appsrc = None
        self.waiting_for_key = True
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, name="feeder", daemon=True)

    def attach(self, appsrc):
        with self.lock:
            self.appsrc = appsrc
            self.waiting_for_key = True

    def detach(self, appsrc):
        with self.lock:
            if self.appsrc is appsrc:
                self.appsrc = None

    def run(self):
        period = 1.0 / FPS
        deadline = time.monotonic()
        i = 0
        while not self.stop.is_set():
            data, key = self.units[i]
            with self.lock:
                src = self.appsrc
                if src is not None and self.waiting_for_key and key:
                    self.waiting_for_key = False
                push = src is not None and not self.waiting_for_key
            if push:
                buf = Gst.Buffer.new_wrapped(data)
                buf.duration = Gst.SECOND // FPS
                if not key:
                    buf.set_flags(Gst.BufferFlags.DELTA_UNIT)
                src.emit("push-buffer", buf)
            i = (i + 1) % len(self.units)
            # Absolute deadlines: the pace does not drift with the time a push takes. After a
            # stall of more than a second the schedule starts again from now.
            deadline += period
            delay = deadline - time.monotonic()
            if delay < -1.0:
                deadline = time.monotonic()
            elif delay > 0:
                self.stop.wait(delay)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, help="RTSP port")
    parser.add_argument("--check", action="store_true",
                        help="only check that the elements of the pipeline are installed")
    parser.add_argument("--address", default="127.0.0.1", help="address to listen on")
    # GStreamer's server listens with a backlog of 5: 200 clients connecting at once then
    # wait for seconds on SYN retransmissions. 128 is the library's backlog.
    parser.add_argument("--backlog", type=int, default=128, help="listen backlog (default 128)")
    parser.add_argument("--clip", default=os.path.join(here, "..", "samples", "clip.h264"),
                        help="H.264 Annex B clip (default: the bundled samples/clip.h264)")
    parser.add_argument("--tls-cert", help="PEM certificate chain: serve rtsps:// (with --tls-key)")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    args = parser.parse_args()
    if (args.tls_cert is None) != (args.tls_key is None):
        parser.error("--tls-cert and --tls-key go together")

    Gst.init(None)
    missing = [e for e in ("appsrc", "h264parse", "rtph264pay") if Gst.ElementFactory.find(e) is None]
    if missing:
        print("gst_rtsp_server: missing GStreamer elements: " + " ".join(missing), file=sys.stderr)
        return 1
    if args.check:
        return 0
    if args.port is None or not 0 < args.port < 65536:
        parser.error("--port N (1..65535) is needed")

    with open(args.clip, "rb") as f:
        units = access_units(f.read())
    if not units or not any(key for _, key in units):
        print(f"gst_rtsp_server: {args.clip} holds no H.264 key frame", file=sys.stderr)
        return 1

    feeder = Feeder(units)

    # Payloads of at most 1400 bytes (an MTU of 1400 + the 12-byte RTP header), as the
    # library cuts its packets, so that both servers send the same packet stream.
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( appsrc name=src is-live=true do-timestamp=true format=time "
        "max-buffers=5 leaky-type=downstream "
        f"caps=video/x-h264,stream-format=byte-stream,alignment=au,framerate={FPS}/1 "
        "! h264parse ! rtph264pay pt=96 config-interval=-1 mtu=1412 name=pay0 )")
    factory.set_shared(True)
    tls = args.tls_cert is not None
    # Over TLS only interleaved media: UDP would leave in clear beside the encrypted control.
    factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP if tls else
                          GstRtsp.RTSPLowerTrans.UDP | GstRtsp.RTSPLowerTrans.TCP)

    def on_media_configure(_factory, media):
        appsrc = media.get_element().get_by_name("src")
        feeder.attach(appsrc)
        media.connect("unprepared", lambda _m: feeder.detach(appsrc))

    factory.connect("media-configure", on_media_configure)

    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))
    server.set_backlog(args.backlog)
    server.get_mount_points().add_factory(MOUNT, factory)
    if tls:
        # The server's TLS comes with its authentication object. Once one is set, a client
        # needs a token whose role may open the mount: every client gets the anonymous
        # role's, since the comparison is about TLS, not about credentials.
        try:
            certificate = Gio.TlsCertificate.new_from_files(args.tls_cert, args.tls_key)
        except GLib.Error as e:
            print(f"gst_rtsp_server: cannot load the certificate: {e.message}", file=sys.stderr)
            return 1
        auth = GstRtspServer.RTSPAuth()
        auth.set_tls_certificate(certificate)
        auth.set_tls_authentication_mode(Gio.TlsAuthenticationMode.NONE)
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "anonymous")
        auth.set_default_token(token)
        factory.add_role_from_structure(Gst.Structure.new_from_string(
            "anonymous, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
        server.set_auth(auth)
    if server.attach(None) == 0:
        print(f"gst_rtsp_server: cannot listen on {args.address}:{args.port}", file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    feeder.thread.start()
    scheme = "rtsps" if tls else "rtsp"
    print(f"listening on {scheme}://{args.address}:{server.get_bound_port()}{MOUNT}", flush=True)
    loop.run()
    feeder.stop.set()
    feeder.thread.join(timeout=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
