#!/usr/bin/env python3
"""RTSP over TLS against clear TCP on the sample camera, side by side in one run: the camera's
CPU time and resident memory with N interleaved clients playing /live over rtsp:// and over
rtsps:// (the same clip, so the same packets), and full handshakes per second with the
camera on one core (openssl s_time).

Usage: bench/tls_compare.py CAMERA_BINARY [clients [camera_cores]]   (a camera built with
-DZMR_TLS=ON; camera_cores is taskset's list for the camera, 0 by default: run the script itself
pinned to other cores, e.g. taskset -c 12-14 bench/tls_compare.py build/apps/camera/zmr_camera 200 11)
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
    return 0


def ask(s, request):
    s.sendall(request.encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        rest += s.recv(4096)
    return head.decode()


def play_clients(port, n, tls):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    base = f"{'rtsps' if tls else 'rtsp'}://127.0.0.1:{port}/live"
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        if tls:
            s = ctx.wrap_socket(s)
        ask(s, f"DESCRIBE {base} RTSP/1.0\r\nCSeq: 1\r\n\r\n")
        head = ask(s, f"SETUP {base}/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n"
                      "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
        session = [l for l in head.split("\r\n") if l.startswith("Session:")][0].split(":")[1].split(";")[0].strip()
        s.sendall(f"PLAY {base} RTSP/1.0\r\nCSeq: 3\r\nSession: {session}\r\n\r\n".encode())
        s.setblocking(False)
        socks.append(s)
    return socks


def measure(pid, port, n, tls, seconds=10):
    rss_before = proc_rss_kb(pid)
    socks = play_clients(port, n, tls)
    stop = threading.Event()
    received = [0]

    def drain(part):
        while not stop.is_set():
            for s in part:
                try:
                    while True:
                        data = s.recv(65536)
                        if not data:
                            break
                        received[0] += len(data)
                except (BlockingIOError, ssl.SSLWantReadError):
                    pass
            time.sleep(0.005)

    threads = [threading.Thread(target=drain, args=(socks[i::4],)) for i in range(4)]
    for t in threads:
        t.start()
    time.sleep(2)
    cpu0, bytes0 = proc_cpu(pid), received[0]
    time.sleep(seconds)
    cpu1, bytes1 = proc_cpu(pid), received[0]
    rss = proc_rss_kb(pid)
    stop.set()
    for t in threads:
        t.join()
    for s in socks:
        s.close()
    time.sleep(1)
    return (cpu1 - cpu0) / seconds, (bytes1 - bytes0) / seconds, (rss - rss_before) / n


def main():
    camera = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    cores = sys.argv[3] if len(sys.argv) > 3 else "0"
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=bench"],
                       check=True, capture_output=True)
        port, tls_port = free_port(), free_port()
        cam = subprocess.Popen(["taskset", "-c", cores, camera, "--port", str(port), "--http-port", "0",
                                "--max-clients", str(n + 16), "--tls-cert", cert, "--tls-key", key,
                                "--rtsps-port", str(tls_port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.5)
            clear = measure(cam.pid, port, n, False)
            tls = measure(cam.pid, tls_port, n, True)
            shakes = {}
            for name, flag in (("TLS 1.3", "-tls1_3"), ("TLS 1.2", "-tls1_2")):
                cpu0 = proc_cpu(cam.pid)
                out = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{tls_port}", "-new", "-time", "5",
                                      flag], capture_output=True, text=True, timeout=30).stdout
                cpu = proc_cpu(cam.pid) - cpu0
                line = [l for l in out.splitlines() if "real seconds" in l]
                count = int(line[0].split()[0]) if line else 0
                shakes[name] = (line[0] if line else "?", count / cpu if cpu > 0 else 0.0)
        finally:
            cam.terminate()
            cam.wait(10)
    print(f"{n} clients playing /live interleaved, camera on core(s) {cores}, load average "
          f"{' '.join(open('/proc/loadavg').read().split()[:3])}:")
    print(f"  clear TCP: {clear[0] * 1000:.1f} ms CPU per s, {clear[1] / 1e6:.2f} MB/s delivered, "
          f"{clear[2]:.1f} kB resident per client")
    print(f"  rtsps://:  {tls[0] * 1000:.1f} ms CPU per s, {tls[1] / 1e6:.2f} MB/s delivered, "
          f"{tls[2]:.1f} kB resident per client")
    if clear[0] > 0 and clear[1] > 0:
        print(f"  CPU per delivered byte, TLS / clear: {(tls[0] / tls[1]) / (clear[0] / clear[1]):.2f}")
    for name, (line, per_cpu_second) in shakes.items():
        print(f"  handshakes ({name}, openssl s_time -new): {line}; {per_cpu_second:.0f} per second of "
              "the camera's CPU")


if __name__ == "__main__":
    main()
