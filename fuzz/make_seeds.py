#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/seeds/<target>/.

The requests follow what ffmpeg, GStreamer's rtspsrc and VLC send (their quirks included); the
RTCP packets are receiver reports, SDES and BYE as those clients send them; the H.264 frames are
access units of samples/clip.h264 with 4-byte start codes, plus the packetizer's edge cases; the
MJPEG frames are pictures of samples/clip.mjpeg and samples/still_restart.jpg as the three
senders take them; the AAC frames come from samples/tone.aac.
Regression inputs of faults found by fuzzing are kept as regress-*.bin next to the seeds; those
of rtsp_connection are written here too. Run from anywhere: python3 fuzz/make_seeds.py
"""
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SEEDS = os.path.join(HERE, "seeds")
URL = "rtsp://127.0.0.1:8554"


def write(target, name, data):
    d = os.path.join(SEEDS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def req(method, url, cseq, *headers, body=""):
    lines = ["%s %s RTSP/1.0" % (method, url), "CSeq: %d" % cseq] + list(headers)
    if body:
        lines.append("Content-Length: %d" % len(body))
    return "\r\n".join(lines) + "\r\n\r\n" + body


def frame(channel, payload):
    return b"$" + bytes([channel]) + struct.pack(">H", len(payload)) + payload


# ---- RTCP (RFC 3550 6.4) ----
OUR_SSRC = 0x11223344
NOW = 1700000000 + 2208988800  # the fuzz targets' clock on the NTP epoch
NOW_MID32 = ((NOW & 0xFFFF) << 16) | 0x2000  # middle 32 bits at 0.125 s


def rtcp(count, ptype, body):
    return bytes([0x80 | count, ptype]) + struct.pack(">H", (4 + len(body)) // 4 - 1) + body


def block(ssrc, fraction=0, lost=0, seq=4000, jitter=0, lsr=0, dlsr=0):
    return struct.pack(">IB", ssrc, fraction) + (lost & 0xFFFFFF).to_bytes(3, "big") + struct.pack(
        ">IIII", seq, jitter, lsr, dlsr)


def rr(sender, *blocks):
    return rtcp(len(blocks), 201, struct.pack(">I", sender) + b"".join(blocks))


def sdes(*chunks):
    body = b""
    for ssrc, cname in chunks:
        c = struct.pack(">I", ssrc) + bytes([1, len(cname)]) + cname
        c += b"\0" * (4 - len(c) % 4)
        body += c
    return rtcp(len(chunks), 202, body)


def bye(*ssrcs):
    return rtcp(len(ssrcs), 203, b"".join(struct.pack(">I", s) for s in ssrcs))


def sr(sender):
    return rtcp(0, 200, struct.pack(">IIIIII", sender, NOW, 0, 0x12345678, 10, 1000))


def rtcp_seeds():
    write("rtcp_parse", "ffmpeg-empty-rr.bin", rr(0))
    write("rtcp_parse", "rr-sdes.bin",
          rr(0xCAFE0001, block(OUR_SSRC, seq=3990, jitter=12, lsr=NOW_MID32 - 0x8000, dlsr=0x4000)) +
          sdes((0xCAFE0001, b"user@client")))
    write("rtcp_parse", "rr-loss-two-blocks.bin",
          rr(0xCAFE0002, block(0x99999999, fraction=10), block(OUR_SSRC, fraction=140, lost=-3, seq=3000)) +
          sdes((0xCAFE0002, b"gst")))
    write("rtcp_parse", "rr-no-sr-yet.bin", rr(0xCAFE0003, block(OUR_SSRC, seq=4000)))
    write("rtcp_parse", "sr-sdes-bye.bin",
          sr(0xCAFE0004) + sdes((0xCAFE0004, b"a"), (0xCAFE0005, b"bb")) + bye(0xCAFE0004, 0xCAFE0005))


# ---- requests ----
FFMPEG_UA = "User-Agent: Lavf59.27.100"
GST_UA = "User-Agent: GStreamer/1.22.0"


def receive_seeds():
    ff = (req("OPTIONS", URL + "/ch0", 1, FFMPEG_UA) +
          req("DESCRIBE", URL + "/ch0", 2, "Accept: application/sdp", FFMPEG_UA) +
          req("SETUP", URL + "/ch0/trackID=0", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1", FFMPEG_UA) +
          req("PLAY", URL + "/ch0", 4, "Range: npt=0.000-", "Session: 1", FFMPEG_UA))
    write("rtsp_receive", "ffmpeg-tcp.bin", ff.encode() + req("TEARDOWN", URL + "/ch0", 5, "Session: 1").encode())
    gst = req("PLAY", URL + "/ch0", 5, "Session: 1", GST_UA).encode()
    gst += frame(1, rr(0xCAFE0001, block(OUR_SSRC, seq=3990, lsr=NOW_MID32 - 0x8000, dlsr=0x4000)) +
                 sdes((0xCAFE0001, b"gst@client")))
    gst += frame(5, rr(0xCAFE0002, block(0x55667788, seq=4100)))
    gst += frame(3, b"\x81\xc9\x00\x01\x00\x00\x00\x00")
    gst += frame(6, b"\x80\x00\x00\x01" + b"\x00" * 168)
    gst += req("GET_PARAMETER", URL + "/ch0", 6, "Session: 1", "Content-Type: text/parameters",
               body="position\r\n").encode()
    gst += frame(1, b"")
    gst += req("TEARDOWN", URL + "/ch0", 7, "Session: 1", GST_UA).encode()
    write("rtsp_receive", "gstreamer-interleaved-rtcp.bin", gst)
    write("rtsp_receive", "vlc-setup-first.bin",
          req("SETUP", URL + "/ch0", 0, "Transport: RTP/AVP;unicast;client_port=5000-5001",
              "User-Agent: LibVLC/3.0.18") + req("OPTIONS", URL, 2, "User-Agent: RealMedia Player Version 6.0.9.1235"))
    write("rtsp_receive", "bodies.bin",
          req("SET_PARAMETER", URL + "/ch0", 3, "Session: 1", body="brightness: 50\r\n") +
          "GET_PARAMETER %s/ch0 RTSP/1.0\r\nCSeq: 4\r\ncontent-length:   5\r\n\r\nabcde" % URL +
          "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\nContent-Length: -1\r\n\r\n")


def connection_seeds():
    def seed(name, mode, stream):
        write("rtsp_connection", name, bytes([mode]) + stream)

    ff_udp = (req("OPTIONS", URL + "/ch0", 1, FFMPEG_UA) +
              req("DESCRIBE", URL + "/ch0", 2, "Accept: application/sdp", FFMPEG_UA) +
              req("SETUP", URL + "/ch0/trackID=0", 3, "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001",
                  FFMPEG_UA) +
              req("SETUP", URL + "/ch0/trackID=1", 4, "Transport: RTP/AVP/UDP;unicast;client_port=5002-5003",
                  "Session: 1", FFMPEG_UA) +
              req("PLAY", URL + "/ch0", 5, "Range: npt=0.000-", "Session: 1", FFMPEG_UA) +
              req("GET_PARAMETER", URL + "/ch0", 6, "Session: 1", FFMPEG_UA) +
              req("TEARDOWN", URL + "/ch0", 7, "Session: 1", FFMPEG_UA))
    seed("ffmpeg-udp-frames.bin", 0x02, ff_udp.encode())
    gst = (req("DESCRIBE", URL + "/ch1", 1, "Accept: application/sdp", GST_UA) +
           req("SETUP", URL + "/ch1/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1", GST_UA) +
           req("SETUP", URL + "/ch1/trackID=1", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3",
               "Session: 1", GST_UA) +
           req("PLAY", URL + "/ch1", 4, "Range: npt=0-", "Session: 1", GST_UA)).encode()
    gst += frame(1, rr(0xCAFE0001, block(OUR_SSRC, seq=10, lsr=NOW_MID32 - 0x8000, dlsr=0x4000)) +
                 sdes((0xCAFE0001, b"gst@client")))
    gst += frame(3, rr(0xCAFE0001) + sdes((0xCAFE0001, b"gst@client")))
    gst += req("SET_PARAMETER", URL + "/ch1", 5, "Session: 1", body="brightness: 5\r\n").encode()
    gst += req("TEARDOWN", URL + "/ch1", 6, "Session: 1", GST_UA).encode()
    seed("gstreamer-tcp-frames-rtcp.bin", 0x02, gst)
    # A body without a final line end used to make the request trace copy from a null pointer.
    seed("regress-trace-without-line-end.bin", 0x00,
         (req("DESCRIBE", URL + "/ch0", 1) +
          req("GET_PARAMETER", URL + "/ch0", 2, "Session: 1", body="position")).encode())
    seed("ipv6-quicktime.bin", 0x01,
         (req("DESCRIBE", "rtsp://[::1]:8554/ch2/sub", 1) +
          req("SETUP", "rtsp://[::1]:8554/ch2/sub/trackID=0", 2, "x-dynamic-rate: 1",
              "Transport: RTP/AVP/TCP;unicast;interleaved=0-1") +
          "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" +
          req("PLAY", "rtsp://[::1]:8554/ch2/sub", 3, "Session: 1")).encode())


def request_seeds():
    def seed(name, mode, *texts):
        write("rtsp_request", name, bytes([mode]) + b"\0".join(t.encode("latin-1") for t in texts))

    seed("idle-ffmpeg-probe.bin", 0x00,
         req("OPTIONS", URL + "/ch0", 1, FFMPEG_UA),
         req("DESCRIBE", URL + "/ch0", 2, "Accept: application/sdp", FFMPEG_UA),
         req("SETUP", URL + "/ch0/trackID=0", 3, "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001", FFMPEG_UA),
         req("SETUP", URL + "/ch0/trackID=1", 4, "Transport: RTP/AVP/UDP;unicast;client_port=5002-5003",
             "Session: 1", FFMPEG_UA),
         req("PLAY", URL + "/ch0", 5, "Range: npt=0.000-", "Session: 1", FFMPEG_UA),
         req("GET_PARAMETER", URL + "/ch0", 6, "Session: 1", FFMPEG_UA),
         req("TEARDOWN", URL + "/ch0", 7, "Session: 1", FFMPEG_UA))
    seed("opened-quicktime-tcp.bin", 0x01,
         req("SETUP", URL + "/ch0/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1",
             "x-dynamic-rate: 1", "x-transport-options: late-tolerance=2.384"),
         req("SETUP", URL + "/ch0/trackID=1", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3", "Session: 1"),
         req("SETUP", URL + "/ch0/events", 4, "Transport: RTP/AVP/TCP;unicast;interleaved=4-5", "Session: 1"),
         req("PLAY", URL + "/ch0", 5, "Session: 1"))
    seed("prepared-parameters.bin", 0x02,
         req("GET_PARAMETER", URL + "/ch0", 3, "Session: 1", "Content-Type: text/parameters", body="position\r\n"),
         req("SET_PARAMETER", URL + "/ch0", 4, "Session: 1", body="\x01barrier: 1\r\n"),
         req("PLAY", URL + "/ch0", 5, "Session: 1", "Range: npt=now-"),
         req("DESCRIBE", URL + "/ch0", 6))
    seed("played-keepalive-teardown.bin", 0x0B,
         req("GET_PARAMETER", URL + "/ch0", 4, "Session: 1"),
         req("OPTIONS", URL + "/ch0", 5, "Session: 1"),
         req("SETUP", URL + "/ch0/trackID=1", 6, "Transport: RTP/AVP;unicast;client_port=5002-5003"),
         req("TEARDOWN", URL + "/ch0", 7, "Session: 1"))
    seed("ch1-backchannel-require.bin", 0x10,
         req("DESCRIBE", URL + "/ch1", 1, "Require: www.onvif.org/ver20/backchannel", GST_UA),
         req("DESCRIBE", URL + "/nowhere", 2, GST_UA),
         req("DESCRIBE", "/ch1", 3))
    seed("ch2-ipv6-multicast.bin", 0x25,
         req("SETUP", "rtsp://[::1]:8554/ch2/sub/trackID=0", 2, "Transport: RTP/AVP/UDP;multicast"),
         req("SETUP", "rtsp://[::1]:8554/ch2/sub/trackID=0", 3, "Transport: RTP/AVP;unicast"),
         req("PLAY", "rtsp://[::1]:8554/ch2/sub", 4, "Session: 1"))
    seed("vlc-and-oddities.bin", 0x00,
         req("SETUP", URL + "/ch0", 0, "Transport: RTP/AVP;unicast;client_port=5000-5001", "User-Agent: LibVLC/3.0.18"),
         req("OPTIONS", URL, 2, "User-Agent: RealMedia Player Version 6.0.9.1235"),
         "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n",
         "PAUSE %s/ch0 RTSP/1.0\r\nCSeq: 99999999999\r\n\r\n" % URL,
         "ANNOUNCE %s/ch0 RTSP/1.0\r\nCSeq: -7\r\n\r\n" % URL)


def setup_seeds():
    def seed(name, mode, text):
        write("rtsp_setup", name, bytes([mode]) + text.encode("latin-1"))

    seed("ffmpeg-udp-video.bin", 0x00,
         req("SETUP", URL + "/ch0/trackID=0", 3, "Transport: RTP/AVP/UDP;unicast;client_port=5000-5001", FFMPEG_UA))
    seed("gstreamer-udp-audio.bin", 0x01,
         req("SETUP", URL + "/ch0/trackID=1", 4, "Transport: RTP/AVP;unicast;client_port=41000-41001", GST_UA))
    seed("ffmpeg-tcp-events.bin", 0x06,
         req("SETUP", URL + "/ch0/events", 5, "Transport: RTP/AVP/TCP;unicast;interleaved=4-5", "Session: 1"))
    seed("tunnel-interleaved.bin", 0x08,
         req("SETUP", URL + "/ch0/trackID=0", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1"))
    seed("ffmpeg-multicast.bin", 0x0C,
         req("SETUP", URL + "/ch0/trackID=0", 3, "Transport: RTP/AVP/UDP;multicast", FFMPEG_UA))
    seed("ipv6-no-transport-ch1.bin", 0x30, req("SETUP", "rtsp://[::1]:8554/ch1/trackID=0", 3))
    seed("odd-numbers.bin", 0x40,
         req("SETUP", URL + "/ch2/sub/trackID=0", 3, "Transport: RTP/AVP;unicast;client_port=0x1388-0x1389"))
    seed("channel-too-big.bin", 0x00,
         req("SETUP", URL + "/ch0/trackID=0", 3, "Transport: RTP/AVP/TCP;interleaved=300-301"))
    seed("backchannel-pass.bin", 0x80,
         req("SETUP", URL + "/ch0/trackID=0", 3, "Require: www.onvif.org/ver20/backchannel",
             "Transport: RTP/AVP;unicast;client_port=5000-5001"))
    seed("backchannel-g711-udp.bin", 0x80,
         req("SETUP", URL + "/ch0/audiobackG711", 3, "Require: www.onvif.org/ver20/backchannel",
             "Transport: RTP/AVP;unicast;client_port=5000-5001", GST_UA))
    seed("backchannel-aac-interleaved.bin", 0x84,
         req("SETUP", URL + "/ch0/audiobackAAC", 3, "Require: www.onvif.org/ver20/backchannel",
             "Transport: RTP/AVP/TCP;unicast;interleaved=4-5", GST_UA))


def url_seeds():
    def seed(name, mode, text):
        write("url_lookup", name, bytes([mode]) + text.encode("latin-1"))

    seed("describe-ch0.bin", 63 << 2, req("DESCRIBE", URL + "/ch0", 2, "Accept: application/sdp"))
    seed("query-hook.bin", (32 << 2) | 1, req("DESCRIBE", URL + "/ch2/sub?channel=1&profile=2", 2))
    seed("query-refused.bin", (16 << 2) | 2, req("DESCRIBE", "rtsp://[::1]:8554/ch1?x=1", 2))
    seed("no-path.bin", 4 << 2, req("OPTIONS", "rtsp://camera.local", 2))
    seed("credentials-in-url.bin", (40 << 2) | 3, req("DESCRIBE", "rtsp://user:secret@127.0.0.1:8554/ch1", 3))
    seed("no-scheme.bin", 1, req("DESCRIBE", "/ch0", 3))


def nal_units(data):
    """Splits an Annex B stream at its 3- and 4-byte start codes; units without start code."""
    starts = []
    i = 0
    while True:
        j = data.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    units = []
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        while end > s and data[end - 1] == 0 and k + 1 < len(starts):
            end -= 1  # the zero of a 4-byte start code
        units.append(data[s:end])
    return units


def access_units(units):
    aus, cur, seen_slice = [], [], False
    for u in units:
        t = u[0] & 0x1F
        first_mb_zero = t in (1, 5) and len(u) > 1 and (u[1] & 0x80) != 0
        if cur and (t in (7, 9) or (first_mb_zero and seen_slice)):
            aus.append(cur)
            cur, seen_slice = [], False
        cur.append(u)
        seen_slice = seen_slice or t in (1, 5)
    if cur:
        aus.append(cur)
    return [b"".join(b"\x00\x00\x00\x01" + u for u in au) for au in aus]


def h264_seeds():
    with open(os.path.join(ROOT, "samples", "clip.h264"), "rb") as f:
        aus = access_units(nal_units(f.read()))

    def seed(name, settings, frame):
        write("h264_rtp", name, bytes(settings) + frame)

    def unit(header, n, seed=3):
        return b"\x00\x00\x00\x01" + bytes([header]) + bytes((i * 31 + seed * 7) & 0xFF for i in range(n))

    seed("clip-key-frame.bin", [0x81, 0, 0], aus[0])
    seed("clip-p-frame.bin", [0x00, 0, 0], aus[1])
    seed("clip-p-frame-dummy-fua.bin", [0x03, 0, 0], aus[2])
    seed("five-bytes.bin", [0x01, 0, 0], b"\x00\x00\x00\x01\x65")
    seed("three-byte-start-codes.bin", [0x01, 0, 0], b"\x00\x00\x01\x67\x42\x00\x00\x01\x68\xce")
    seed("garbage-then-limit.bin", [0x01, 0x80, 16], b"\xff" * 20 + unit(0x65, 40))
    seed("max-frames-3.bin", [0x01 | (3 << 2), 0, 0],
         unit(0x67, 20) + unit(0x68, 4) + unit(0x06, 10) + unit(0x65, 3000))
    seed("thirty-units.bin", [0x01, 0, 0], b"".join(unit(0x41, 8, k) for k in range(30)))
    seed("empty-units-1405-1406.bin", [0x01, 0, 0],
         b"\x00\x00\x00\x01" + unit(0x65, 1400) + b"\x00\x00\x00\x01" + unit(0x41, 1401))


def h265_seeds():
    """Access units of samples/clip.h265 as the camera pushes them (the encoder's own 3- and
    4-byte start codes), the packetizer's edge cases, and SPS units for the reader."""
    with open(os.path.join(ROOT, "samples", "clip.h265"), "rb") as f:
        data = f.read()
    units = nal_units(data)
    first_slice = [k for k, u in enumerate(units) if (u[0] >> 1) & 0x3F < 32]
    irap = data[:data.find(b"\x00\x00\x01" + units[first_slice[1]][:2])]
    trail = b"\x00\x00\x01" + units[first_slice[1]]

    def seed(name, settings, frame):
        write("h265_rtp", name, bytes(settings) + frame)

    def unit(t, n, layer=0, tid=1, seed=3):
        header = bytes([(t << 1) | (layer >> 5), ((layer & 31) << 3) | tid])
        return b"\x00\x00\x00\x01" + header + bytes(((i * 31 + seed * 7) & 0xFF) | 0x10 for i in range(n - 2))

    seed("clip-irap.bin", [0x80, 0], irap)
    seed("clip-trail.bin", [0x80, 0], trail)
    seed("exact-and-one-more.bin", [0, 0], unit(1, 1400) + unit(1, 1401))
    seed("aggregate-ids.bin", [0, 0], unit(35, 10, 4, 3) + unit(39, 10, 2, 6) + unit(19, 3000, 1, 2))
    seed("only-start-codes.bin", [0, 0], b"\x00\x00\x00\x01\x00\x00\x01\x00\x00\x00\x01")
    seed("forbidden-bit.bin", [0, 0], unit(32, 24) + b"\x00\x00\x01\x82\x01\x10")
    seed("limits.bin", [3, 1], b"\xff" * 20 + b"".join(unit(1, 30, 0, 1, k) for k in range(6)))
    for u in units[:4]:
        t = (u[0] >> 1) & 0x3F
        if t == 33:
            write("h265_sps", "clip-sps.bin", u)
            write("h265_sps", "clip-sps-truncated.bin", u[:14])
    write("h265_sps", "clip-parameter-sets.bin", irap[:irap.find(b"\x00\x00\x01\x28")])


def base64_seeds():
    def seed(name, room, text):
        write("base64", name, bytes([room]) + text.encode("latin-1"))

    seed("basic-credentials.bin", 64, "dXNlcjpzZWNyZXQ=")
    seed("rfc7617-example.bin", 19, "QWxhZGRpbjpvcGVuIHNlc2FtZQ==")
    seed("sprop-parameter-sets.bin", 32, "Z0LgH5WgUB7TYCAAAAMAIAAABlHixdQA==")
    seed("tunnelled-request.bin", 200,
         "T1BUSU9OUyBydHNwOi8vMTI3LjAuMC4xOjg1NTQvY2gwIFJUU1AvMS4wDQpDU2VxOiAxDQoNCg==")
    seed("bad-character.bin", 16, "dXNl cjpz\r\nZWNy")
    seed("empty.bin", 0, "")


# ---- MJPEG (RFC 2435) and AAC (RFC 3640) frames ----
def jpeg_segments(jpeg):
    """(marker, body) of each segment up to SOS, and the scan data behind it without EOI."""
    out, at = [], 2
    while True:
        marker, length = jpeg[at + 1], struct.unpack(">H", jpeg[at + 2:at + 4])[0]
        out.append((marker, jpeg[at + 4:at + 2 + length]))
        at += 2 + length
        if marker == 0xDA:
            end = len(jpeg) - 2 if jpeg[-2:] == b"\xff\xd9" else len(jpeg)
            return out, jpeg[at:end]


def segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def chip_frames(jpeg):
    """The picture as the DM36x (613-byte header) and ASC885x (589-byte header) encoders write it."""
    segs, scan = jpeg_segments(jpeg)
    tables = b"".join(body for m, body in segs if m == 0xDB)
    huffman = b"".join(body for m, body in segs if m == 0xC4)
    sof0 = [segment(m, body) for m, body in segs if m == 0xC0][0]
    sos = [segment(m, body) for m, body in segs if m == 0xDA][0]
    dri = [body for m, body in segs if m == 0xDD]
    jfif = segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    common = segment(0xDB, tables) + segment(0xC4, huffman) + sof0
    dm36x = b"\xff\xd8" + jfif + common + segment(0xDD, dri[0] if dri else b"\x00\x00") + sos + scan
    asc885x = b"\xff\xd8" + common + sos + scan
    return scan, dm36x, asc885x


def mjpeg_seeds():
    with open(os.path.join(ROOT, "samples", "still_restart.jpg"), "rb") as f:
        restart = f.read()
    with open(os.path.join(ROOT, "samples", "clip.mjpeg"), "rb") as f:
        first = f.read().split(b"\xff\xd9")[0] + b"\xff\xd9"
    scan, _, asc885x = chip_frames(first)
    _, dm36x, _ = chip_frames(restart)
    # byte 0: sender (bits 0-1), key frame (4), waiting session (8), damage mode (16).
    write("mjpeg", "generic-key.bin", bytes([4, 7]) + scan[:8000])
    write("mjpeg", "generic-waiting-no-key.bin", bytes([8, 0]) + scan[:3000])
    write("mjpeg", "dm36x.bin", bytes([1, 0]) + dm36x[:8000])
    write("mjpeg", "asc885x.bin", bytes([2, 0]) + asc885x[:8000])
    write("mjpeg", "dm36x-no-restart.bin", bytes([3, 0]) + dm36x[:593 + 4] + b"\x00\x00" + dm36x[599:2000])
    write("mjpeg", "dm36x-short.bin", bytes([1, 0]) + dm36x[:613])
    write("mjpeg", "damage-dqt-length.bin", bytes([16 | 1, 22 // 3]) + b"\x00\x01\x83")
    write("mjpeg", "damage-dqt-id.bin", bytes([16 | 2, 69 // 3]) + b"\x07\x02")
    write("mjpeg", "damage-sof0.bin", bytes([16 | 1, 574 // 3]) + b"\x00\x00\x00")


def aac_seeds():
    with open(os.path.join(ROOT, "samples", "tone.aac"), "rb") as f:
        tone = f.read()
    frames, at = [], 0
    while at + 7 <= len(tone) and len(frames) < 3:
        length = (tone[at + 3] & 3) << 11 | tone[at + 4] << 3 | tone[at + 5] >> 5
        frames.append(tone[at:at + length])
        at += length
    for i, fr in enumerate(frames):
        write("aac_rtp", "tone-%d.bin" % i, fr)
    crc = bytearray(frames[1][:7] + b"\x12\x34" + frames[1][7:])
    n = len(crc)
    crc[1] &= 0xFE
    crc[3] = (crc[3] & 0xFC) | (n >> 11) & 3
    crc[4] = (n >> 3) & 0xFF
    crc[5] = (crc[5] & 0x1F) | (n & 7) << 5
    write("aac_rtp", "tone-crc.bin", bytes(crc))
    write("aac_rtp", "header-only.bin", b"\xff\xf1\x4c\x80\x00\xff\xfc")
    write("aac_rtp", "made-valid.bin", b"H" + bytes(300))
    write("aac_rtp", "too-long.bin", b"H" + bytes(1430))
    write("aac_rtp", "short.bin", b"\xff\xf1\x4c")


# The backchannel sections as the server builds them, and what clients make of descriptions.
AAC_SECTION = ("m=audio 0 RTP/AVP 97\r\ni=Audio channel in MPEG4_AAC format\r\na=mpeg4-esid:101\r\n"
               "a=control:audiobackAAC\r\na=sendonly\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
               "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
               "indexdeltalength=3;config=1210;Profile=1\r\n")
G711_SECTION = ("m=audio 0 RTP/AVP 0\r\ni=Audio channel in standard mu-law (G711) format\r\n"
                "a=control:audiobackG711\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n")


def backchannel_sdp_seeds():
    write("backchannel_sdp", "aac.bin", AAC_SECTION.encode())
    write("backchannel_sdp", "g711.bin", G711_SECTION.encode())
    write("backchannel_sdp", "both.bin", (AAC_SECTION + G711_SECTION).encode())
    write("backchannel_sdp", "lf-only.bin", G711_SECTION.replace("\r\n", "\n").encode())
    write("backchannel_sdp", "rtpmap-without-encoding.bin", b"m=audio 0 RTP/AVP 96\r\na=rtpmap:96\r\n")
    write("backchannel_sdp", "odd-numbers.bin",
          b"m=audio 99999999999 RTP/AVP 200\r\na=rtpmap:200 PCMU/-1/0\r\na=fmtp:97 config=zz\r\nm=\r\na=\r\n")


def rtp(seq, ts, payload, first=0x80, pt=0, extra=b""):
    return (bytes([first, pt, seq >> 8, seq & 0xff]) + ts.to_bytes(4, "big") + b"\x5e\xed\x5e\xed" + extra +
            payload)


def rtp_header_seeds():
    write("rtp_header", "g711.bin", rtp(1, 160, b"\xff" * 160))
    write("rtp_header", "aac-hbr.bin", rtp(2, 1024, b"\x00\x10\x01\x08" + b"\x21" * 33, pt=97))
    write("rtp_header", "csrc-extension-padding.bin",
          rtp(3, 0, b"pay\x00\x00\x03", first=0xb2, extra=b"\0\0\0\1\0\0\0\2\xbe\xde\x00\x01abcd"))
    write("rtp_header", "punch.bin", rtp(0, 0, b""))
    write("rtp_header", "version-1.bin", rtp(1, 0, b"x", first=0x40))


# ---- authentication (RFC 2617) ----
AUTH_NONCE = "0123456789abcdef0123456789abcdef"  # the fuzz target's earlier challenge

# Requests captured from ffprobe 5.1 (Lavf59.27.100) and GStreamer 1.22's rtspsrc answering
# the challenges 'Digest realm="/ch0",nonce="<AUTH_NONCE>"' and 'Basic realm="/ch0"' for the
# account admin / secret, byte for byte (the server ran on port 18555).
FFMPEG_DIGEST = ("DESCRIBE rtsp://127.0.0.1:18555/ch0 RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 3\r\n"
                 "User-Agent: Lavf59.27.100\r\nAuthorization: Digest username=\"admin\", realm=\"/ch0\", "
                 "nonce=\"0123456789abcdef0123456789abcdef\", uri=\"rtsp://127.0.0.1:18555/ch0\", "
                 "response=\"df6cebd02b050ef161116a0730d08758\"\r\n\r\n")
FFMPEG_BASIC = ("DESCRIBE rtsp://127.0.0.1:18555/ch0 RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 3\r\n"
                "User-Agent: Lavf59.27.100\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n\r\n")
GST_DIGEST = ("DESCRIBE rtsp://127.0.0.1:18555/ch0 RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: GStreamer/1.22.0\r\n"
              "Accept: application/sdp\r\nAuthorization: Digest username=\"admin\", realm=\"/ch0\", "
              "nonce=\"0123456789abcdef0123456789abcdef\", uri=\"rtsp://127.0.0.1:18555/ch0\", "
              "response=\"df6cebd02b050ef161116a0730d08758\"\r\nDate: Fri, 25 Dec 2026 16:38:47 GMT\r\n\r\n")
GST_BASIC = ("DESCRIBE rtsp://127.0.0.1:18555/ch0 RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: GStreamer/1.22.0\r\n"
             "Accept: application/sdp\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n"
             "Date: Fri, 25 Dec 2026 16:38:48 GMT\r\n\r\n")


def md5_hex(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def digest_header(method, uri, user="admin", password="secret", realm="/ch0", nonce=AUTH_NONCE):
    response = md5_hex("%s:%s:%s" % (md5_hex("%s:%s:%s" % (user, realm, password)), nonce,
                                     md5_hex("%s:%s" % (method, uri))))
    return 'Authorization: Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"' % (
        user, realm, nonce, uri, response)


def auth_seeds():
    # Byte 0: bit 0 Digest, bit 1 challenged before, bits 2-3 channel, bit 4 IPv6 client.
    def seed(name, flags, text):
        write("rtsp_auth", name, bytes([flags]) + text.encode("latin-1"))

    seed("ffmpeg-digest.bin", 0x03, FFMPEG_DIGEST)
    seed("ffmpeg-digest-ipv6.bin", 0x13, FFMPEG_DIGEST)
    seed("ffmpeg-digest-unchallenged.bin", 0x01, FFMPEG_DIGEST)
    seed("ffmpeg-basic.bin", 0x00, FFMPEG_BASIC)
    seed("gstreamer-digest.bin", 0x03, GST_DIGEST)
    seed("gstreamer-basic.bin", 0x00, GST_BASIC)
    seed("no-credentials-digest.bin", 0x01, req("DESCRIBE", URL + "/ch0", 2, "Accept: application/sdp"))
    seed("no-credentials-basic.bin", 0x00, req("DESCRIBE", URL + "/ch0", 2))
    seed("open-channel.bin", 0x01 | (2 << 2), req("DESCRIBE", URL + "/ch2/sub", 2))
    seed("no-stream.bin", 0x03 | (3 << 2), FFMPEG_DIGEST)
    track = URL + "/ch0/trackID=0"
    seed("setup-digest.bin", 0x03, req("SETUP", track, 4, "Transport: RTP/AVP;unicast;client_port=5000-5001",
                                       digest_header("SETUP", track)))
    seed("play-digest-path-uri.bin", 0x03, req("PLAY", URL + "/ch0", 5, "Session: 1234",
                                               digest_header("PLAY", "/ch0")))
    seed("digest-any-order-unquoted.bin", 0x03, req("DESCRIBE", URL + "/ch0", 3,
         'authorization: digest algorithm=MD5,response="%s",uri="%s",nonce=%s,qop="auth",realm="/ch0",'
         'opaque="x",username=admin' % (
             digest_header("DESCRIBE", URL + "/ch0").split('response="')[1].rstrip('"'), URL + "/ch0",
             AUTH_NONCE)))
    seed("digest-uri-of-other-stream.bin", 0x03, req("DESCRIBE", URL + "/ch0", 3,
                                                      digest_header("DESCRIBE", URL + "/ch1")))
    seed("digest-in-body.bin", 0x03, req("SET_PARAMETER", URL + "/ch0", 6, body=digest_header("SET_PARAMETER",
                                                                                             URL + "/ch0") + "\r\n"))
    seed("digest-escapes.bin", 0x03, req("DESCRIBE", URL + "/ch0", 3,
                                         'Authorization: Digest username="ad\\min", realm="/ch0", nonce="%s", '
                                         'uri="%s", response="%s"' % (AUTH_NONCE, URL + "/ch0", "0" * 32)))
    seed("basic-blanks.bin", 0x00, req("DESCRIBE", URL + "/ch0", 3, "Authorization:   Basic   YWRtaW46c2VjcmV0  "))
    seed("basic-no-colon.bin", 0x00, req("DESCRIBE", URL + "/ch0", 3, "Authorization: Basic YWRtaW4="))
    seed("basic-not-base64.bin", 0x00, req("DESCRIBE", URL + "/ch0", 3, "Authorization: Basic !!!!"))
    seed("basic-host-400.bin", 0x00, req("DESCRIBE", URL + "/ch0", 3, "Authorization: Basic YWRtaW46YmFk"))
    seed("basic-host-299.bin", 0x00, req("DESCRIBE", URL + "/ch0", 3, "Authorization: Basic YWRtaW46b2Rk"))


def http_seeds():
    import base64 as b64

    get = ("GET /ch0 HTTP/1.0\r\nUser-Agent: ffmpeg\r\nAccept: */*\r\nRange: bytes=0-\r\n"
           "x-sessioncookie: 6e3b2a5f4c1d0e9a\r\nAccept: application/x-rtsp-tunnelled\r\n"
           "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n")
    post = ("POST /ch0 HTTP/1.0\r\nUser-Agent: ffmpeg\r\nx-sessioncookie: 6e3b2a5f4c1d0e9a\r\n"
            "Content-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
            "Content-Length: 32767\r\nExpires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n")
    options = req("OPTIONS", URL + "/ch0", 1, "User-Agent: ffmpeg")
    encoded = b64.b64encode(options.encode()).decode()

    def request(name, piece, text):
        write("http_request", name, bytes([piece]) + text.encode("latin-1"))

    request("ffmpeg-get.bin", 0, get)
    request("ffmpeg-post-with-stream.bin", 4, post + encoded)
    request("gstreamer-get.bin", 1, "GET /ch0 HTTP/1.0\r\nx-sessioncookie: Mx8Dc3bIHZkBDr6B\r\n"
            "Accept: application/x-rtsp-tunnelled\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n")
    request("bare-lf.bin", 2, "POST / HTTP/1.0\nX-SessionCookie:c\nContent-Type: application/x-rtsp-tunnelled\n\nQQ==")
    request("long-cookie.bin", 7, "GET / HTTP/1.0\r\nX-SessionCookie: " + "c" * 128 + "\r\n\r\n")
    request("no-empty-line.bin", 15, "GET / HTTP/1.0\r\nX-Pad: " + "p" * 1100)
    request("put.bin", 3, "PUT / HTTP/1.0\r\nX-SessionCookie: a\r\n\r\n")

    def stream(name, piece, ask, text):
        write("http_stream", name, bytes([piece, ask]) + text.encode("latin-1"))

    stream("options.bin", 3, 0, encoded)
    lines = "".join(encoded[i:i + 76] + "\r\n" for i in range(0, len(encoded), 76))
    stream("76-character-lines.bin", 5, 7, lines)
    stream("blanks-inside-groups.bin", 0, 2, "T1\r\nBU\nSU\t9O UyA=")
    stream("two-requests.bin", 9, 40, encoded + b64.b64encode(req("TEARDOWN", URL + "/ch0", 2).encode()).decode())
    stream("padding.bin", 1, 0, "QQ==QUI=QUJD")
    stream("invalid-character.bin", 2, 5, "T1BU*U9O")
    stream("half-group.bin", 0, 1, "T1BUSU9")
    stream("interleaved-rtcp.bin", 6, 3, b64.b64encode(frame(1, b"\x81\xc9\x00\x01" + b"\x00" * 4)).decode())


if __name__ == "__main__":
    backchannel_sdp_seeds()
    rtp_header_seeds()
    rtcp_seeds()
    receive_seeds()
    connection_seeds()
    request_seeds()
    setup_seeds()
    url_seeds()
    h264_seeds()
    h265_seeds()
    mjpeg_seeds()
    aac_seeds()
    base64_seeds()
    auth_seeds()
    http_seeds()
