#!/usr/bin/env python3
"""RTSP over TLS side by side, in one run: the sample camera (the library) over rtsps:// and
over clear TCP, and GStreamer's RTSP server (bench/gst_rtsp_server.py) over rtsps://, each
serving the same H.264 clip live at 25 fps on /video to the same interleaved tools/zmr_load
clients on loopback, with the same certificate and key (ECDSA P-256, made for the run).

Prints one table: per case the server's CPU time per RTP packet delivered, the packets per
second all clients received, and the growth of the server's resident memory per client; the
ratios library TLS / GStreamer TLS and library TLS / library clear TCP; and full TLS
handshakes per second with the server on one core (openssl s_time -new, several at once).

What is divided by what: after a warm-up (every client playing) the script reads the server's
utime+stime from /proc/<pid>/stat and signals the load client (SIGUSR1), which prints the
packets its clients have received so far; at the end of the window it does both again. CPU µs
per packet = CPU time between the readings / packets received between the marks. Resident
memory per client = (VmRSS at the second mark - VmRSS of the idle server just before the
clients connect) / clients. Handshakes: the s_time processes' connections, and the server's CPU
time over their run; "per core-second" is handshakes / server CPU seconds.

The server runs pinned to one core, the clients to others (taskset), so that the server's time
is its own. Every case runs several times, the servers alternating; the table gives medians,
each ratio is the median of the runs' ratios (each run's beside it).

Usage: bench/tls_compare.py [build-dir]    (default: build-bench-tls in the source tree;
                                            Release, ZMR_TLS=ON, tests off; built by the script)
Environment knobs:
  ZMR_COMPARE_CPUS      "server load": the server's core and the load cores, each a taskset
                        list (default: the first two cores this script may run on)
  ZMR_COMPARE_CLIENTS   clients per case (default 200)
  ZMR_COMPARE_RUNS      runs per case (default 3)
  ZMR_COMPARE_WARMUP    seconds from the load client's start to the first mark (default 4)
  ZMR_COMPARE_WINDOW    seconds between the marks (default 10)
  ZMR_COMPARE_CLIP      the clip both serve (default: the bundled samples/clip.h264)
Exits non-zero when the build fails, a server does not start or dies, or a load client
reports protocol errors or gives no marks. Without GStreamer's RTSP server and its Python
bindings the GStreamer rows are left out.
"""
import datetime
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GST_PYTHON = "/usr/bin/python3"  # Debian's interpreter: the gi bindings are a Debian package
GST_SCRIPT = os.path.join(ROOT, "bench", "gst_rtsp_server.py")
TICKS = os.sysconf("SC_CLK_TCK")


def env_int(name, default):
    return int(os.environ.get(name, default))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    # The command name may hold blanks and parentheses: the fields follow the last ')'.
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def default_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    return str(cpus[0]), str(cpus[1] if len(cpus) > 1 else cpus[0])


def cpu_count(cpu_list):
    n = 0
    for part in cpu_list.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi) - int(lo) + 1 if hi else 1
    return n


def wait_listening(port, proc, seconds=15):
    """True once something accepts TCP connections on the port while proc lives."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


class Server:
    """One server process pinned to the server core: the camera with both a clear and a TLS
    port, or GStreamer's server on a TLS port."""

    def __init__(self, kind, args, logdir):
        self.kind = kind
        self.clear_port, self.tls_port = free_port(), free_port()
        out = open(os.path.join(logdir, f"{kind}.server.log"), "ab")
        if kind == "gst":
            cmd = [GST_PYTHON, GST_SCRIPT, "--port", str(self.tls_port), "--clip", args.clip,
                   "--tls-cert", args.cert, "--tls-key", args.key]
            env = dict(os.environ)
        else:
            # No HTTP tunnelling port (its default may be taken on a shared machine). All
            # clients come from loopback at once: the cap on not yet playing sessions per
            # client address would refuse most of them, so it is lifted.
            cmd = [args.camera, "--port", str(self.clear_port), "--http-port", "0", "--clip", args.clip,
                   "--max-clients", str(args.clients + 64), "--tls-cert", args.cert, "--tls-key", args.key,
                   "--rtsps-port", str(self.tls_port)]
            env = dict(os.environ, ZMR_RTSP_IDLE_PER_ADDRESS="0")
        self.proc = subprocess.Popen(["taskset", "-c", args.server_cpu] + cmd, stdout=out, stderr=out, env=env)
        out.close()
        ports = [self.tls_port] + ([self.clear_port] if kind == "ours" else [])
        self.ok = all(wait_listening(p, self.proc) for p in ports)
        # The listener is up before the feeding thread has settled.
        time.sleep(0.5)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def stream_case(args, kind, tls, logdir, rep):
    """One measurement; a dict of figures, or a dict with 'error'."""
    name = f"{kind}-{'tls' if tls else 'clear'}-{rep}"
    server = Server(kind, args, logdir)
    try:
        if not server.ok:
            return {"error": "server did not start (see " + os.path.join(logdir, f"{kind}.server.log") + ")"}
        pid = server.proc.pid
        rss0 = rss_kb(pid)
        port = server.tls_port if tls else server.clear_port
        url = f"{'rtsps' if tls else 'rtsp'}://127.0.0.1:{port}/video"
        # Each client receives for the warm-up, the window and 3 s more, so that no TEARDOWN
        # falls inside the window.
        duration = args.warmup + args.window + 3
        out_path = os.path.join(logdir, name + ".load.out")
        with open(out_path, "wb") as out:
            load = subprocess.Popen(["taskset", "-c", args.load_cpus, args.load, "-n", str(args.clients),
                                     "-t", "tcp", "-d", str(duration), url], stdout=out, stderr=subprocess.STDOUT)
            time.sleep(args.warmup)
            cpu0 = cpu_seconds(pid)
            load.send_signal(signal.SIGUSR1)
            time.sleep(args.window)
            cpu1 = cpu_seconds(pid)
            load.send_signal(signal.SIGUSR1)
            rss1 = rss_kb(pid)
            try:
                rc = load.wait(duration + 30)
            except subprocess.TimeoutExpired:
                load.kill()
                load.wait()
                return {"error": "the load client did not finish"}
        text = open(out_path, errors="replace").read()
        if not server.alive():
            return {"error": "server died"}
        marks = re.findall(r"^mark: ([\d.]+) s, packets (\d+), bytes (\d+)", text, re.M)
        if rc != 0 or len(marks) != 2:
            errors = "; ".join(l.strip() for l in text.splitlines() if "zmr_load:" in l or "protocol errors" in l)
            return {"error": f"load client exit {rc}, {len(marks)} marks: {errors[:300]}"}
        seconds = float(marks[1][0]) - float(marks[0][0])
        packets = int(marks[1][1]) - int(marks[0][1])
        cpu = cpu1 - cpu0
        notes = []
        for key in ("lost", "gaps"):
            m = re.search(rf"^\s+{key}:\s+(\d+)", text, re.M)
            if m and int(m.group(1)) > 0:
                notes.append(f"{m.group(1)} {key}")
        return {"us_per_packet": cpu * 1e6 / packets if packets else float("inf"),
                "packets_per_s": packets / seconds if seconds > 0 else 0,
                "cpu_ms_per_s": cpu * 1000 / args.window,
                "rss_kb_per_client": (rss1 - rss0) / args.clients,
                "notes": notes}
    finally:
        server.stop()


def handshake_case(args, kind, version, logdir):
    """Full handshakes with the server on one core: one openssl s_time per load core."""
    server = Server(kind, args, logdir)
    try:
        if not server.ok:
            return {"error": "server did not start"}
        pid = server.proc.pid
        seconds = 5
        cpu0, wall0 = cpu_seconds(pid), time.monotonic()
        procs = [subprocess.Popen(["taskset", "-c", args.load_cpus, "openssl", "s_time", "-connect",
                                   f"127.0.0.1:{server.tls_port}", "-new", "-time", str(seconds), version],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  env=dict(os.environ, OPENSSL_CONF=args.client_conf))
                 for _ in range(args.shake_clients)]
        try:
            outs = [p.communicate(timeout=seconds + 30)[0] for p in procs]
        except subprocess.TimeoutExpired:
            for p in procs:
                p.kill()
                p.wait()
            return {"error": "s_time did not finish"}
        cpu, wall = cpu_seconds(pid) - cpu0, time.monotonic() - wall0
        total = 0
        for text in outs:
            # "N connections in T.TTs; R connections/user sec, bytes read 0"
            # "N connections in S real seconds, 0 bytes read per connection"
            m = re.search(r"^(\d+) connections in \d+ real seconds", text, re.M)
            if not m:
                return {"error": "s_time gave no count: " + text.strip().splitlines()[-1][:200] if text.strip() else "no output"}
            total += int(m.group(1))
        if not server.alive():
            return {"error": "server died"}
        return {"per_s": total / wall if wall else 0, "per_core_s": total / cpu if cpu > 0 else float("inf"),
                "cpu_ms": cpu * 1000 / total if total else float("inf")}
    finally:
        server.stop()


def build(build_dir, log):
    with open(log, "wb") as out:
        for cmd in (["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DZMR_BUILD_TESTS=OFF", "-DZMR_BUILD_BENCH=ON", "-DZMR_TLS=ON"],
                    ["ninja", "-C", build_dir, "zmr_camera", "zmr_load"]):
            if subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                return False
    return True


def gstreamer_missing():
    if not os.access(GST_PYTHON, os.X_OK):
        return f"{GST_PYTHON} is missing"
    r = subprocess.run([GST_PYTHON, GST_SCRIPT, "--check"], capture_output=True, text=True)
    return None if r.returncode == 0 else "GStreamer's RTSP server cannot run: " + r.stderr.strip()


def median_ratio(runs_a, runs_b, key):
    ratios = [a[key] / b[key] for a, b in zip(runs_a, runs_b)
              if "error" not in a and "error" not in b and b[key] > 0]
    return (statistics.median(ratios), ratios) if ratios else (None, [])


def main():
    build_dir = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench-tls")

    class Args:
        pass

    args = Args()
    cpus = os.environ.get("ZMR_COMPARE_CPUS")
    args.server_cpu, args.load_cpus = cpus.split() if cpus else default_cpus()
    args.shake_clients = max(1, cpu_count(args.load_cpus))
    args.clients = env_int("ZMR_COMPARE_CLIENTS", 200)
    args.runs = env_int("ZMR_COMPARE_RUNS", 3)
    args.warmup = env_int("ZMR_COMPARE_WARMUP", 4)
    args.window = env_int("ZMR_COMPARE_WINDOW", 10)
    args.clip = os.path.abspath(os.environ.get("ZMR_COMPARE_CLIP", os.path.join(ROOT, "samples", "clip.h264")))
    args.camera = os.path.join(build_dir, "zmr_camera")
    args.load = os.path.join(build_dir, "tools", "zmr_load", "zmr_load")

    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ImportError, ValueError, OSError):
        pass

    with tempfile.TemporaryDirectory(prefix="tls_compare.") as tmp:
        if not build(build_dir, os.path.join(tmp, "build.log")):
            sys.stderr.write(open(os.path.join(tmp, "build.log"), errors="replace").read())
            return 1
        args.cert, args.key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", args.key, "-out", args.cert, "-days", "2", "-subj", "/CN=bench"],
                       check=True, capture_output=True)
        # s_time offers the key shares players offer first (X25519, then P-256), whatever
        # this machine's OpenSSL configuration prefers: a handshake's cost depends on the group.
        args.client_conf = os.path.join(tmp, "client.cnf")
        with open(args.client_conf, "w") as f:
            f.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                    "[tls]\nGroups = X25519:P-256\n")
        gst_skip = gstreamer_missing()
        if gst_skip:
            print(f"tls_compare: GStreamer rows skipped: {gst_skip}", file=sys.stderr)
        cases = [("ours", True), ("ours", False)] + ([] if gst_skip else [("gst", True)])
        started = datetime.datetime.now(datetime.timezone.utc)
        load_before = load_average()
        results = {c: [] for c in cases}
        for rep in range(1, args.runs + 1):
            for kind, tls in cases:
                r = stream_case(args, kind, tls, tmp, rep)
                if "error" in r:
                    print(f"tls_compare: {kind} {'rtsps' if tls else 'clear'} run {rep}: {r['error']}", file=sys.stderr)
                results[(kind, tls)].append(r)
        shakes = {}
        for kind in ["ours"] + ([] if gst_skip else ["gst"]):
            for label, flag in (("TLS 1.3", "-tls1_3"), ("TLS 1.2", "-tls1_2")):
                runs = []
                for _ in range(args.runs):
                    r = handshake_case(args, kind, flag, tmp)
                    if "error" in r:
                        print(f"tls_compare: handshakes {kind} {label}: {r['error']}", file=sys.stderr)
                    runs.append(r)
                shakes[(kind, label)] = runs
        load_after = load_average()

    names = {("ours", True): "library, rtsps://", ("ours", False): "library, clear TCP",
             ("gst", True): "GStreamer, rtsps://"}
    failed = False
    print(f"TLS comparison, {started:%Y-%m-%d %H:%M} UTC; load average {load_before} before, {load_after} after "
          f"({os.cpu_count()} cores); server on CPU {args.server_cpu}, clients on CPU {args.load_cpus}; "
          f"{os.path.basename(args.clip)} on /video; medians of {args.runs} runs.")
    print()
    print(f"| {str(args.clients) + ' interleaved clients':<29} | CPU us/packet | packets/s | CPU ms/s | resident kB/client |")
    print("|-------------------------------|---------------|-----------|----------|--------------------|")
    for case in cases:
        ok = [r for r in results[case] if "error" not in r]
        if len(ok) < len(results[case]):
            failed = True
        if not ok:
            print(f"| {names[case]:<29} | {'failed':>13} | {'-':>9} | {'-':>8} | {'-':>18} |")
            continue
        med = {k: statistics.median(r[k] for r in ok)
               for k in ("us_per_packet", "packets_per_s", "cpu_ms_per_s", "rss_kb_per_client")}
        print(f"| {names[case]:<29} | {med['us_per_packet']:13.2f} | {med['packets_per_s']:9.0f} | "
              f"{med['cpu_ms_per_s']:8.0f} | {med['rss_kb_per_client']:18.1f} |")
    print()
    for (a, b, goal) in ((("ours", True), ("gst", True), 0.7), (("ours", True), ("ours", False), 1.3)):
        if b not in results:
            continue
        m, each = median_ratio(results[a], results[b], "us_per_packet")
        if m is None:
            print(f"CPU per packet, {names[a]} / {names[b]}: no complete pair of runs")
            continue
        verdict = "met" if m <= goal else "NOT met"
        print(f"CPU per packet, {names[a]} / {names[b]}: {m:.2f} (goal at most {goal}: {verdict}); "
              f"each run {' '.join(f'{x:.2f}' for x in each)}")
    print()
    title = f"full handshakes, server on one core ({args.shake_clients} x s_time -new)"
    print(f"| {title:<52} | per s | per core-second | server CPU ms each |")
    print("|------------------------------------------------------|-------|-----------------|--------------------|")
    for (kind, label), runs in shakes.items():
        ok = [r for r in runs if "error" not in r]
        who = f"{'library' if kind == 'ours' else 'GStreamer'}, {label}"
        if not ok:
            failed = True
            print(f"| {who:<52} | {'failed':>5} | {'-':>15} | {'-':>18} |")
            continue
        print(f"| {who:<52} | {statistics.median(r['per_s'] for r in ok):5.0f} | "
              f"{statistics.median(r['per_core_s'] for r in ok):15.0f} | {statistics.median(r['cpu_ms'] for r in ok):18.2f} |")
    notes = [f"note: {names[c]} run {i + 1}: {', '.join(r['notes'])}"
             for c in cases for i, r in enumerate(results[c]) if r.get("notes")]
    if notes:
        print()
        print("\n".join(notes))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
