#!/usr/bin/python3
"""barkline against fenrow, measured together in one run.

  bench_tray.py <build folder> [seconds = 60]

Both run at the same time under the same load, each with its own FIFO
microphone (the same signal) and a 640x480 30 fps test camera. barkline gets
a desktop made for it: Xvfb, a private session bus and the tray host and
notification stand-ins of the tray tests, so its item registers and its
timers run as on a desktop. Reported: CPU over the window (% of one core) and
RSS at its end, for each and as barkline minus fenrow.
"""
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DESKTOP_BUS = os.path.join(ROOT, "tests", "integration", "tray", "desktop_bus.py")
TICK = os.sysconf("SC_CLK_TCK")


def wait_for(pred, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    sys.exit("bench/tray: timed out waiting for " + what)


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def memory_mb(pid):
    """RSS, and its anonymous (private heap and stacks) and file-backed parts."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                out[key] = int(line.split()[1]) / 1024.0
    return out


def find_program(build, names):
    for name in names:
        for dirpath, _dirs, files in os.walk(build):
            if name in files and os.access(os.path.join(dirpath, name), os.X_OK):
                return os.path.join(dirpath, name)
    sys.exit(f"bench/tray: none of {names} built in {build}")


class Run:
    """Processes started here, ended here by PID."""

    def __init__(self):
        self.procs = []

    def start(self, argv, env=None, log=None, **kw):
        out = open(log, "wb") if log else subprocess.DEVNULL
        p = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def end(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def service_env(base, home, port, feeder, plugin_dir, run):
    os.makedirs(home)
    # The same ±0.25 square wave for both: 1024-sample blocks of a 441 Hz tone.
    samples = [0.25 if math.sin(2 * math.pi * 441 * i / 44100) >= 0 else -0.25
               for i in range(44100)]
    raw = os.path.join(home, "signal.raw")
    with open(raw, "wb") as f:
        f.write(struct.pack("<%df" % len(samples), *samples))
    fifo = os.path.join(home, "mic.fifo")
    os.mkfifo(fifo, 0o600)
    with open(os.path.join(home, "asound.conf"), "w") as f:
        f.write('pcm.!default {\n  type file\n  slave.pcm { type null }\n  file "/dev/null"\n'
                f'  infile "{fifo}"\n}}\n')
    run.start([feeder, fifo, raw, "--loop"])
    with open(os.path.join(home, "cameras"), "w") as f:
        f.write("bench-1 640x480@30 removable Bench Camera\n")

    # A browser that opens nothing, for the tray's launch-open.
    bindir = os.path.join(home, "bin")
    os.makedirs(bindir)
    os.symlink("/bin/true", os.path.join(bindir, "xdg-open"))
    os.makedirs(os.path.join(home, "data", "applications"))
    with open(os.path.join(home, "data", "applications", "none.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=None\nExec=/bin/true %u\n"
                "MimeType=x-scheme-handler/http;\n")
    os.makedirs(os.path.join(home, "config"))
    with open(os.path.join(home, "config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=none.desktop\n")

    env = dict(base)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "FENROW_ARCHIVE": os.path.join(home, "archive"),
        "FENROW_PORT": str(port),
        "FENROW_OPEN_BROWSER": "0",
        "ALSA_CONFIG_PATH": os.path.join(home, "asound.conf"),
        "GST_REGISTRY": os.path.join(home, "registry.bin"),
        "GST_PLUGIN_PATH": plugin_dir,
        "BARKLINE_TESTCAM": os.path.join(home, "cameras"),
        "PATH": bindir + ":" + base.get("PATH", "/usr/bin:/bin"),
    })
    env.pop("FENROW_CONFIG", None)
    env.pop("FENROW_FPS", None)
    return env


def main():
    build = os.path.abspath(sys.argv[1])
    window = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    fenrow = os.path.join(build, "bin", "fenrow")
    barkline = os.path.join(build, "bin", "barkline")
    # The benchmark build's own feeder, or the tests' one in a test build.
    feeder = find_program(build, ["tray_mic_feeder", "mic_feeder"])
    plugin_dir = os.path.join(build, "gst-plugins")
    tmp = tempfile.mkdtemp(prefix="barkline-bench-tray-")
    run = Run()
    try:
        # The desktop: X server, a bus that activates nothing, tray host.
        os.makedirs(os.path.join(tmp, "runtime"), mode=0o700)
        r, w = os.pipe()
        run.start(["/usr/bin/Xvfb", "-displayfd", str(w), "-nolisten", "tcp",
                   "-screen", "0", "320x240x24"], pass_fds=(w,), log=os.path.join(tmp, "x.log"))
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):  # Xvfb fails if the pipe closes early
            chunk = os.read(r, 64)
            if not chunk:
                break
            number += chunk
        os.close(r)
        display = ":" + number.decode().strip()
        with open(os.path.join(tmp, "bus.conf"), "w") as f:
            f.write(f"<busconfig><type>session</type><listen>unix:tmpdir={tmp}</listen>"
                    "<auth>EXTERNAL</auth><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                    "<allow own=\"*\"/></policy></busconfig>\n")
        bus = subprocess.Popen(["/usr/bin/dbus-daemon",
                                "--config-file=" + os.path.join(tmp, "bus.conf"),
                                "--nofork", "--print-address"], stdout=subprocess.PIPE,
                               stdin=subprocess.DEVNULL)
        run.procs.append(bus)
        address = bus.stdout.readline().decode().strip()
        base = dict(os.environ)
        base.update({"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": address,
                     "XDG_RUNTIME_DIR": os.path.join(tmp, "runtime"), "NO_AT_BRIDGE": "1"})
        base.pop("WAYLAND_DISPLAY", None)
        events = os.path.join(tmp, "events.jsonl")
        run.start(["/usr/bin/python3", DESKTOP_BUS, "serve", events], env=base)
        wait_for(lambda: os.path.exists(events) and "ready" in open(events).read(), 30,
                 "the tray host stand-in")

        subjects = {}
        for name, program, port in (("fenrow", fenrow, 18901), ("barkline", barkline, 18902)):
            home = os.path.join(tmp, name)
            env = service_env(base, home, port, feeder, plugin_dir, run)
            proc = run.start([program], env=env, log=os.path.join(tmp, name + ".log"))
            picture = os.path.join(home, "data", "Fenrow", "live", "camera.jpg")
            subjects[name] = (proc, picture)
        for name, (proc, picture) in subjects.items():
            wait_for(lambda: os.path.exists(picture) or proc.poll() is not None, 60,
                     name + "'s first picture")
            if proc.poll() is not None:
                with open(os.path.join(tmp, name + ".log"), errors="replace") as f:
                    sys.stderr.write(f.read()[-3000:])
                sys.exit(f"bench/tray: {name} ended early")
        wait_for(lambda: '"register"' in open(events).read(), 30, "the tray item")
        time.sleep(5)  # warm-up: past the launch-open and the first refreshes

        t0 = {n: cpu_ticks(p.pid) for n, (p, _) in subjects.items()}
        w0 = time.monotonic()
        time.sleep(window)
        t1 = {n: cpu_ticks(p.pid) for n, (p, _) in subjects.items()}
        wall = time.monotonic() - w0
        cpu = {n: 100.0 * (t1[n] - t0[n]) / TICK / wall for n in subjects}
        mem = {n: memory_mb(p.pid) for n, (p, _) in subjects.items()}
        rss = {n: mem[n]["VmRSS"] for n in subjects}
        anon = {n: mem[n]["RssAnon"] for n in subjects}
        filed = {n: mem[n]["RssFile"] + mem[n]["RssShmem"] for n in subjects}

        print(f"barkline beside fenrow, both capturing a FIFO microphone and a 640x480 30 fps "
              f"test camera at 1 picture/s, {wall:.0f} s together")
        print(f"{'':20}{'cpu % of core':>14}{'rss MB':>9}{'anon MB':>9}{'file MB':>9}")
        for n in ("fenrow", "barkline"):
            print(f"{n:20}{cpu[n]:14.2f}{rss[n]:9.1f}{anon[n]:9.1f}{filed[n]:9.1f}")
        print(f"{'barkline - fenrow':20}{cpu['barkline'] - cpu['fenrow']:14.2f}"
              f"{rss['barkline'] - rss['fenrow']:9.1f}{anon['barkline'] - anon['fenrow']:9.1f}"
              f"{filed['barkline'] - filed['fenrow']:9.1f}")
        if cpu["fenrow"] > 0:
            print(f"{'barkline / fenrow':20}{cpu['barkline'] / cpu['fenrow']:14.2f}"
                  f"{rss['barkline'] / rss['fenrow']:9.2f}")
        print("goal: the tray adds at most 0.2 % of a core and 15 MB")
    finally:
        run.end()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
