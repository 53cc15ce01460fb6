#!/usr/bin/env python3
"""Two `tidewarden listen --play` receivers of one sender must play the same sample at the same
moment. This measures it on the sound itself: a private PulseAudio with a null sink and two mono
remap sinks over it, one on its left channel and one on its right; each receiver plays into one of
them, and the null sink's monitor, recorded as stereo, holds both receivers' output side by side.
The offset between its channels (cross-correlation, sub-sample by a parabola through the peak) is
how far apart the two receivers play.

  sync_check.py PROGRAM SOURCE_DIR [--bound-us US] [--latency MS]   two receivers, loopback
  sync_check.py PROGRAM SOURCE_DIR --netns [...]   each receiver in a network namespace of its own
  sync_check.py PROGRAM SOURCE_DIR --self-check    the measurement alone, on a known 10 ms offset

Exit status: 0 pass, 1 fail, 77 skipped (a tool or a privilege is missing). bench/sync/sync_bench.py
runs the same setup for minutes and prints the figures.

The signal is band-limited noise from a WAV file (looped by the sender): unlike a tone, whose
correlation peaks once per period, noise has one sharp peak, and its 8 s loop is far longer than any
offset searched for.
"""

import argparse
import array
import cmath
import math
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

RATE = 48000
SKIP = 77
NULL_SINK = "tidewarden_test"
ROOMS = ("left_room", "right_room")
# Each room is a mono sink on one channel of the null sink; a stereo stream played into it is
# downmixed to that one channel, so the monitor's left holds only the first receiver and its right
# only the second.
ROOM_CHANNELS = {"left_room": "front-left", "right_room": "front-right"}
RECEIVER_GAP_S = 1.3      # the second receiver starts this much later than the first
# What the receivers are given to align before they are measured. They meet the schedule within
# about a second of the computer's first Ping, but the clock model's send times keep settling by
# up to a millisecond for a few seconds more; the check waits that out (the benchmark records the
# early figures too).
ALIGN_S = 5.0
FFT_SIZE = 1 << 17        # 2.7 s of recording per measurement
WINDOW = 1 << 13          # 170 ms of the left channel, looked for in the right one: short, as receivers
                          # that are still adjusting their rates move within a longer one
MAX_LAG = (FFT_SIZE - WINDOW) // 2   # +-1.28 s
MIN_PEAK = 0.5            # normalised correlation below this is no match (silence, other sound)
STEADY_PEAK = 0.8         # below this the offset changed within the window: measured again
MEASUREMENTS = 10         # at most, for two steady ones in a row within the bound
TARGET_OFFSET_US = 100    # what the benchmark holds the receivers to: 5 samples at 48 kHz
TARGET_SCHEDULE_US = 500  # and each receiver to its schedule


def log(text):
    print(text, flush=True)


# ---- the measurement ---------------------------------------------------------------------------

def fft(values, inverse=False):
    """Iterative radix-2 FFT of a list of complex numbers whose length is a power of two."""
    n = len(values)
    a = list(values)
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j |= bit
        if i < j:
            a[i], a[j] = a[j], a[i]
    sign = 1 if inverse else -1
    length = 2
    while length <= n:
        half = length >> 1
        step = cmath.exp(sign * 2j * math.pi / length)
        twiddles = [1 + 0j] * half
        for k in range(1, half):
            twiddles[k] = twiddles[k - 1] * step
        for start in range(0, n, length):
            for k in range(half):
                u = a[start + k]
                v = a[start + k + half] * twiddles[k]
                a[start + k] = u + v
                a[start + k + half] = u - v
        length <<= 1
    if inverse:
        a = [x / n for x in a]
    return a


def measure_offset(left, right):
    """How much later the right channel carries what the left one does, in microseconds, and the
    normalised height of the correlation peak (1 for identical signals). left and right hold
    FFT_SIZE samples each."""
    start = MAX_LAG
    x = left[start:start + WINDOW]
    # correlation[k] = sum x[n] * right[n + k], for k = 0 .. 2 * MAX_LAG (lag k - MAX_LAG)
    fx = fft([complex(v) for v in x] + [0j] * (FFT_SIZE - WINDOW))
    fy = fft([complex(v) for v in right[:FFT_SIZE]])
    corr = fft([b * a.conjugate() for a, b in zip(fx, fy)], inverse=True)
    values = [c.real for c in corr[:2 * MAX_LAG + 1]]
    peak = max(range(len(values)), key=lambda k: values[k])
    energy_x = sum(v * v for v in x)
    energy_y = sum(v * v for v in right[peak:peak + WINDOW])
    height = values[peak] / math.sqrt(energy_x * energy_y) if energy_x > 0 and energy_y > 0 else 0.0
    fraction = 0.0
    if 0 < peak < len(values) - 1:
        before, at, after = values[peak - 1], values[peak], values[peak + 1]
        bend = before - 2 * at + after
        if bend < 0:
            fraction = 0.5 * (before - after) / bend
    lag = peak - MAX_LAG + fraction
    return lag * 1e6 / RATE, height


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / len(samples)) if samples else 0.0


def split_stereo(raw):
    frames = array.array("f")
    frames.frombytes(raw[:len(raw) - len(raw) % 8])
    if sys.byteorder != "little":
        frames.byteswap()
    return list(frames[0::2]), list(frames[1::2])


def write_wav(path, channels):
    """A 48 kHz 16-bit WAV from one list of floats per channel."""
    with wave.open(path, "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(RATE)
        data = array.array("h")
        for frame in zip(*channels):
            data.extend(max(-32767, min(32767, round(v * 32767))) for v in frame)
        if sys.byteorder != "little":
            data.byteswap()
        w.writeframes(data.tobytes())


def band_limited_noise(frames, seed):
    """White noise through two one-pole low-passes (about 6 kHz) and a high-pass (about 50 Hz), at
    about -12 dBFS: one sharp correlation peak, nothing a resampler or a sink would treat as
    out of band."""
    rng = random.Random(seed)
    out = []
    lp1 = lp2 = hp_prev_in = hp_prev_out = 0.0
    a = 1 - math.exp(-2 * math.pi * 6000 / RATE)
    r = math.exp(-2 * math.pi * 50 / RATE)
    for _ in range(frames):
        lp1 += a * (rng.uniform(-1, 1) - lp1)
        lp2 += a * (lp1 - lp2)
        hp = lp2 - hp_prev_in + r * hp_prev_out
        hp_prev_in, hp_prev_out = lp2, hp
        out.append(hp)
    scale = 0.25 / max(rms(out), 1e-9)
    return [max(-0.99, min(0.99, v * scale)) for v in out]


# ---- processes ---------------------------------------------------------------------------------

class Processes:
    """Every process the check starts, stopped by its pid at the end."""

    def __init__(self):
        self.started = []

    def start(self, argv, env, **kwargs):
        try:
            proc = subprocess.Popen(argv, env=env, **kwargs)
        except OSError as why:
            raise Failure("%s did not start: %s" % (argv[0], why)) from why
        self.started.append(proc)
        return proc

    def stop(self, proc, timeout=5.0):
        if proc.poll() is None:
            try:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            except ProcessLookupError:
                pass
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream:
                try:
                    stream.close()
                except OSError:
                    pass

    def stop_all(self):
        for proc in reversed(self.started):
            self.stop(proc)


class LineReader:
    """Reads a process's stdout on a thread, so the check can wait for a line while the process
    keeps printing (stats, sync lines) without ever filling the pipe."""

    def __init__(self, proc, name):
        self.proc = proc
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, prefix, timeout, unless=()):
        """The text after PREFIX of the first line that starts with it and is not in UNLESS."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if line.startswith(prefix) and line[len(prefix):] not in unless:
                        return line[len(prefix):]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self.thread.is_alive()):
                    return None
                self.cond.wait(min(left, 0.2))

    def matching(self, prefix):
        with self.cond:
            return [line[len(prefix):] for line in self.lines if line.startswith(prefix)]


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def run_quiet(argv, env=None, timeout=30):
    return subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, check=False)


# ---- the setup ---------------------------------------------------------------------------------

class Setup:
    """The private PulseAudio with its two rooms, the sender, and the receivers."""

    def __init__(self, program, source_dir, work, procs):
        self.program = program
        self.source_dir = source_dir
        self.work = work
        self.procs = procs
        self.pulse_dir = os.path.join(work, "pulse")
        self.pulse_started = False
        self.namespaces = None  # the receivers' network namespaces, when they have their own
        self.readers = []       # the receivers' stdout, as they start
        self.sender = None
        self.sender_out = None
        self.port = None

    # -- PulseAudio

    def pulse_env(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "XDG_RUNTIME_DIR": self.pulse_dir,
            "HOME": os.path.join(self.pulse_dir, "home"),
            "PULSE_SERVER": "unix:" + os.path.join(self.pulse_dir, "pulse", "native"),
            "TIDEWARDEN_UPDATE_URL": "off",
            "LANG": "C.UTF-8",
        }
        env.update(extra or {})
        return env

    def pactl(self, *args):
        r = run_quiet(["pactl", *args], env=self.pulse_env())
        if r.returncode != 0:
            raise Failure("pactl %s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace").strip()))
        return r.stdout.decode(errors="replace").strip()

    def start_pulse(self, rooms=True):
        os.makedirs(self.pulse_dir)
        script = os.path.join(self.source_dir, "scripts", "pulse-test-server")
        self.pulse_started = True
        r = run_quiet([script, "start", self.pulse_dir], env=dict(os.environ, TIDEWARDEN_TEST_SINK_RATE=str(RATE)))
        if r.returncode != 0:
            raise Failure("the private PulseAudio did not start: " + r.stderr.decode(errors="replace").strip())
        if rooms:
            for room, channel in ROOM_CHANNELS.items():
                self.pactl("load-module", "module-remap-sink", "sink_name=" + room, "master=" + NULL_SINK,
                           "channels=1", "master_channel_map=" + channel, "channel_map=mono", "remix=no")

    def stop_pulse(self):
        if self.pulse_started:
            script = os.path.join(self.source_dir, "scripts", "pulse-test-server")
            run_quiet([script, "stop", self.pulse_dir])

    def record(self, seconds, settle=0.2):
        """SECONDS of the null sink's monitor as (left, right) lists of floats, after dropping the
        first SETTLE seconds (the stream's start)."""
        need = int((seconds + settle) * RATE) * 8
        proc = self.procs.start(["parec", "-d", NULL_SINK + ".monitor", "--format=float32le", "--rate=%d" % RATE,
                                 "--channels=2", "--raw", "--latency-msec=20"],
                                self.pulse_env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        chunks, got = [], 0
        deadline = time.monotonic() + seconds + settle + 10
        try:
            while got < need and time.monotonic() < deadline:
                chunk = proc.stdout.read1(need - got)
                if not chunk:
                    break
                chunks.append(chunk)
                got += len(chunk)
        finally:
            self.procs.stop(proc)
        if got < need:
            raise Failure("parec recorded %d of %d bytes" % (got, need))
        left, right = split_stereo(b"".join(chunks)[int(settle * RATE) * 8:])
        return left, right

    def check_only_side(self, side, label):
        """Sound on SIDE (0 left, 1 right) of the null sink and none on the other: what is played
        into one room reaches only its channel."""
        levels = [rms(channel) for channel in self.record(0.3)]
        if levels[side] < 0.01 or levels[1 - side] > 0.001:
            raise Failure("%s: expected sound on the %s side only (rms left %.4f, right %.4f)"
                          % (label, ("left", "right")[side], *levels))

    def measure(self, label, weak_ok=False):
        """The offset and the correlation peak. A weak peak fails unless weak_ok (the caller then
        takes it as a recording during which a receiver moved)."""
        left, right = self.record(FFT_SIZE / RATE)
        levels = rms(left), rms(right)
        if min(levels) < 0.01:
            raise Failure("%s: a side is silent (rms left %.4f, right %.4f): a receiver is not playing"
                          % (label, *levels))
        offset, height = measure_offset(left, right)
        if height < MIN_PEAK and not weak_ok:
            raise Failure("%s: the two sides do not carry the same sound (correlation peak %.2f)" % (label, height))
        return offset, height

    # -- the sender and the receivers

    def private_config(self, name):
        path = os.path.join(self.work, "config-" + name)
        os.makedirs(path, exist_ok=True)
        return path

    def start_sender(self, wav):
        env = self.pulse_env({"XDG_CONFIG_HOME": self.private_config("sender")})
        self.sender = self.procs.start(
            [self.program, "share", "--wav", wav, "--no-advertise", "--port", "0", "--pair", "--name", "Sync Desk",
             "--store", os.path.join(self.work, "sender-store")],
            env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(self.work, "share.err"), "wb"))
        self.sender_out = LineReader(self.sender, "share")
        port = self.sender_out.wait_for("port: ", 30)
        if port is None:
            raise Failure("share printed no port: " + self.errors("share"))
        self.port = int(port)
        if self.sender_out.wait_for("pairing link: ", 15) is None:
            raise Failure("share printed no pairing link: " + self.errors("share"))

    def command(self, line):
        self.sender.stdin.write((line + "\n").encode())
        self.sender.stdin.flush()

    def errors(self, name):
        try:
            with open(os.path.join(self.work, name + ".err"), "rb") as f:
                return f.read().decode(errors="replace")[-2000:]
        except OSError:
            return ""

    def store(self, name):
        return os.path.join(self.work, "receiver-" + name)

    def pair(self, name):
        """Pairs receiver NAME through a fresh pairing link (a link's token pairs once), without
        playing."""
        # Every link shown so far has been replaced (or used): only a new one pairs.
        shown = set(self.sender_out.matching("pairing link: "))
        self.command("pair")
        link = self.sender_out.wait_for("pairing link: ", 15, unless=shown)
        if link is None:
            raise Failure("share printed no new pairing link: " + self.errors("share"))
        env = self.pulse_env({"XDG_CONFIG_HOME": self.private_config(name)})
        err = os.path.join(self.work, "pair-%s.err" % name)
        with open(err, "wb") as errors:
            proc = self.procs.start([self.program, "listen", "--link", link, "--host", "127.0.0.1", "--store",
                                     self.store(name), "--name", name, "--seconds", "0.2"],
                                    env, stdout=subprocess.PIPE, stderr=errors)
            try:
                out, _ = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                self.procs.stop(proc)
                raise Failure("pairing %s did not finish" % name)
        if proc.returncode != 0 or b"paired: " not in out:
            raise Failure("pairing %s failed (%s): %s" % (name, proc.returncode, self.errors("pair-" + name)))

    def start_receiver(self, name, room, host, latency_ms, verbose, netns=None):
        env = self.pulse_env({"XDG_CONFIG_HOME": self.private_config(name), "PULSE_SINK": room})
        argv = [self.program, "listen", "--host", host, "--port", str(self.port), "--store", self.store(name),
                "--name", name, "--play"]
        if latency_ms is not None:
            argv += ["--latency", str(latency_ms)]
        if verbose:
            argv.append("--verbose")
        if netns:
            argv = ["ip", "netns", "exec", netns] + argv
        proc = self.procs.start(argv, env, stdout=subprocess.PIPE,
                                stderr=open(os.path.join(self.work, "listen-%s.err" % name), "wb"))
        return LineReader(proc, name)


# ---- network namespaces ------------------------------------------------------------------------

class Namespaces:
    """One network namespace per receiver, each joined to this (the sender's) namespace by a veth
    pair on a /30 of its own. Nothing is routed further: the traffic stays on the machine."""

    def __init__(self, count):
        tag = os.getpid() % 100000
        self.names = ["tw-sync-%d-%d" % (tag, i) for i in range(count)]
        self.links = ["tws%da%d" % (tag, i) for i in range(count)]
        self.peers = ["tws%db%d" % (tag, i) for i in range(count)]
        self.subnet = self._free_subnet()
        self.sender_addresses = []
        self.created_ns = []
        self.created_links = []

    @staticmethod
    def _free_subnet():
        used = run_quiet(["ip", "-4", "-o", "addr", "show"]).stdout.decode()
        for third in range(200, 256):
            if " 10.231.%d." % third not in used:
                return "10.231.%d" % third
        raise Skip("no free 10.231.x.0/24 for the veth pairs")

    def _ip(self, *args):
        r = run_quiet(["ip", *args])
        if r.returncode != 0:
            raise Failure("ip %s failed: %s" % (" ".join(args), r.stderr.decode(errors="replace").strip()))

    def create(self):
        if os.geteuid() != 0:
            raise Skip("network namespaces need root")
        if shutil.which("ip") is None:
            raise Skip("ip (iproute2) is not installed")
        r = run_quiet(["ip", "netns", "add", self.names[0]])
        if r.returncode != 0:
            raise Skip("ip netns add failed: " + r.stderr.decode(errors="replace").strip())
        self.created_ns.append(self.names[0])
        for name in self.names[1:]:
            self._ip("netns", "add", name)
            self.created_ns.append(name)
        for i, (name, link, peer) in enumerate(zip(self.names, self.links, self.peers)):
            here, there = "%s.%d" % (self.subnet, 4 * i + 1), "%s.%d" % (self.subnet, 4 * i + 2)
            self._ip("link", "add", link, "type", "veth", "peer", "name", peer, "netns", name)
            self.created_links.append(link)
            self._ip("addr", "add", here + "/30", "dev", link)
            self._ip("link", "set", link, "up")
            self._ip("-n", name, "addr", "add", there + "/30", "dev", peer)
            self._ip("-n", name, "link", "set", peer, "up")
            self._ip("-n", name, "link", "set", "lo", "up")
            self.sender_addresses.append(here)

    def received_bytes(self, i):
        """What this namespace's end of pair I has received: the stream a receiver there is sent."""
        with open("/sys/class/net/%s/statistics/tx_bytes" % self.links[i]) as f:
            return int(f.read())

    def remove(self):
        for link in self.created_links:
            run_quiet(["ip", "link", "del", link])  # takes its peer with it
        for name in self.created_ns:
            run_quiet(["ip", "netns", "del", name])


# ---- the modes ---------------------------------------------------------------------------------

def need_tools(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise Skip("%s is not installed" % tool)


def self_check(setup):
    """A stereo WAV whose right channel is its left one 10 ms later, played on the null sink: the
    measurement must find 10000 us."""
    need_tools("pulseaudio", "pactl", "parec", "paplay")
    setup.start_pulse()
    delay = 480
    noise = band_limited_noise(8 * RATE, seed=7)
    wav = os.path.join(setup.work, "offset.wav")
    write_wav(wav, [noise[delay:], noise[:-delay]])

    def play(sink):
        player = setup.procs.start(["paplay", "-d", sink, wav], setup.pulse_env(),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        return player

    for side, room in enumerate(ROOMS):
        player = play(room)
        setup.check_only_side(side, room)
        setup.procs.stop(player)
        log("ok: a stereo stream played into %s reaches only the %s channel" % (room, ("left", "right")[side]))
    player = play(NULL_SINK)
    offset, height = setup.measure("self-check")
    setup.procs.stop(player)
    log("measured %.1f us (peak %.2f); played 10000 us" % (offset, height))
    if abs(offset - 10000) > 50:
        raise Failure("the measurement found %.1f us where the file has 10000 us" % offset)
    log("ok: a known 10 ms offset between the channels is measured within 50 us")


def start_two_receivers(setup, args, netns):
    need_tools("pulseaudio", "pactl", "parec")
    namespaces = None
    if netns:
        namespaces = Namespaces(2)
        setup.namespaces = namespaces
        namespaces.create()
    setup.start_pulse()
    wav = os.path.join(setup.work, "noise.wav")
    write_wav(wav, [band_limited_noise(8 * RATE, seed=11)])
    setup.start_sender(wav)
    names = ("Room A", "Room B")
    for name in names:
        setup.pair(name)
    readers = []
    latencies = (args.latency, args.second_latency if args.second_latency is not None else args.latency)
    for i, (name, room) in enumerate(zip(names, ROOMS)):
        host = namespaces.sender_addresses[i] if namespaces else "127.0.0.1"
        readers.append(setup.start_receiver(name, room, host, latencies[i], args.verbose,
                                            namespaces.names[i] if namespaces else None))
        setup.readers = readers
        if i == 0:
            # Both receivers on one channel (a receiver that ignored its sink) would measure 0 us.
            began = time.monotonic()
            time.sleep(0.6)
            setup.check_only_side(0, "%s alone" % name)
            time.sleep(max(0.0, RECEIVER_GAP_S - (time.monotonic() - began)))
    time.sleep(ALIGN_S)
    for reader in readers:
        if reader.proc.poll() is not None:
            raise Failure("%s ended (%s): %s" % (reader.name, reader.proc.returncode,
                                                 setup.errors("listen-" + reader.name)))
    return readers


def sync_check(setup, args):
    start_two_receivers(setup, args, args.netns)
    where = "in two network namespaces" if args.netns else "on loopback"
    # Two steady recordings in a row within the bound pass. A steady recording beyond it is a
    # receiver still steering toward its schedule (or thrown off it by a busy machine): it is
    # reported and measured again, and a pair in a row must then follow. Receivers that ignore the
    # schedule stay apart by whatever their starts left them, recording after recording.
    in_a_row = 0
    apart = []
    for i in range(MEASUREMENTS):
        offset, height = setup.measure("measurement %d" % (i + 1), weak_ok=True)
        log("offset %+.1f us between the two receivers %s (peak %.2f)" % (offset, where, height))
        if height < STEADY_PEAK:
            # A weak peak: a receiver moved while this was recorded (a jump to its schedule).
            # The offset is not one number then; another recording is taken.
            log("measurement %d is not steady; measuring again" % (i + 1))
            continue
        if abs(offset) > args.bound_us:
            apart.append(offset)
            in_a_row = 0
            log("measurement %d: more than %d us apart; measuring again" % (i + 1, args.bound_us))
            continue
        log("ok: measurement %d within %d us" % (i + 1, args.bound_us))
        in_a_row += 1
        if in_a_row == 2:
            break
    if in_a_row < 2:
        if apart:
            raise Failure("the two receivers play apart (%s us in steady recordings, more than %d us) and no two "
                          "recordings in a row were within it in %d" % (", ".join("%+.1f" % v for v in apart),
                                                                      args.bound_us, MEASUREMENTS))
        raise Failure("no two steady measurements in a row in %d: the receivers keep moving" % MEASUREMENTS)
    if args.netns:
        # The stream reached each namespace over its veth pair (a second of 48 kHz stereo is far
        # more than this), not some other way.
        for i in range(2):
            sent = setup.namespaces.received_bytes(i)
            if sent < 200000:
                raise Failure("only %d bytes went over veth pair %d" % (sent, i))
        log("ok: each receiver's stream went over its own veth pair")


SYNC_LINE = re.compile(r"offset (-?\d+) us, rtt (-?\d+) us, schedule error (-?\d+) us")


def bench(setup, args):
    """The same setup for MINUTES, measured every 10 s; prints the worst and the median offset and
    the receivers' largest schedule error."""
    # The receivers print their sync lines with --verbose, once they have it.
    usage = run_quiet([setup.program, "listen", "--help"])
    args.verbose = args.verbose or b"--verbose" in usage.stdout + usage.stderr
    readers = start_two_receivers(setup, args, args.netns)
    end = time.monotonic() + args.minutes * 60
    offsets = []
    unsteady = []  # when a recording caught a receiver moving (its offset is no one number)
    count = 0
    while True:
        began = time.monotonic()
        count += 1
        offset, height = setup.measure("measurement %d" % count, weak_ok=True)
        at = began - end + args.minutes * 60
        if height < STEADY_PEAK:
            unsteady.append(at)
            log("%6.0f s  offset %+9.1f us  (peak %.2f: a receiver moved during the recording)" % (at, offset, height))
        else:
            offsets.append(offset)
            log("%6.0f s  offset %+9.1f us  (peak %.2f)" % (at, offset, height))
        if time.monotonic() + 10 > end:
            break
        time.sleep(max(0.0, 10 - (time.monotonic() - began)))
    ordered = sorted(abs(v) for v in offsets)
    close = sum(1 for v in ordered if v <= TARGET_OFFSET_US)  # unsteady recordings count as not
    if ordered:
        log("offsets: %d steady measurements, median |offset| %.1f us, worst %.1f us, %d within %d us"
            % (len(ordered), ordered[len(ordered) // 2], ordered[-1], close, TARGET_OFFSET_US))
    log("unsteady recordings (a receiver moved): %d of %d%s"
        % (len(unsteady), count, (" at " + ", ".join("%.0f s" % t for t in unsteady)) if unsteady else ""))
    errors = []
    for reader in readers:
        # One line a second; the first 2 s are the receiver's own alignment.
        for line in reader.matching("sync: ")[2:]:
            m = SYNC_LINE.search(line)
            if m:
                errors.append(abs(int(m.group(3))))
    if errors:
        log("schedule error: largest %d us over %d sync lines after the first 2 s" % (max(errors), len(errors)))
    else:
        log("schedule error: the receivers printed no sync lines")
    # The targets: every measurement within 100 us (none unsteady), every schedule error within
    # 0.5 ms.
    log("target: receivers within %d us for the whole run: %s" % (
        TARGET_OFFSET_US, "met" if close == count else "not met (%d of %d measurements within it)" % (close, count)))
    on_time = sum(1 for e in errors if e <= TARGET_SCHEDULE_US)
    log("target: schedule error within %d us: %s" % (
        TARGET_SCHEDULE_US, "met" if errors and on_time == len(errors) else
        "not met (%d of %d sync lines within it)" % (on_time, len(errors))))


def show_sync_lines(setup):
    """What each receiver said of its sync once a second (with --verbose): its offset to the
    computer's clock, the round trip and its schedule error, to tell which one moved."""
    for reader in setup.readers:
        lines = reader.matching("sync: ")
        if lines:
            log("--- %s sync lines:\n%s" % (reader.name, "\n".join(lines)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program", help="the tidewarden program")
    parser.add_argument("source_dir", help="the source tree (for scripts/pulse-test-server)")
    parser.add_argument("--self-check", action="store_true", help="measure a known 10 ms offset and nothing else")
    parser.add_argument("--netns", action="store_true", help="each receiver in a network namespace of its own")
    parser.add_argument("--bound-us", type=int, default=1000, help="the largest offset that passes (default 1000)")
    parser.add_argument("--latency", type=int, help="the receivers' --latency MS")
    parser.add_argument("--second-latency", type=int, metavar="MS",
                        help="the second receiver's --latency, to see the check find a known difference")
    parser.add_argument("--verbose", action="store_true", help="start the receivers with --verbose")
    parser.add_argument("--bench", action="store_true", help="measure every 10 s for --minutes")
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--keep", action="store_true", help="keep the working directory")
    args = parser.parse_args(argv)
    procs = Processes()
    work = tempfile.mkdtemp(prefix="tidewarden-sync.")
    setup = Setup(os.path.abspath(args.program), os.path.abspath(args.source_dir), work, procs)
    status = 0
    try:
        if args.self_check:
            self_check(setup)
        elif args.bench:
            bench(setup, args)
        else:
            sync_check(setup, args)
    except Skip as why:
        log("SKIPPED: %s" % why)
        status = SKIP
    except Failure as why:
        log("FAILED: %s" % why)
        for name in ("share", "listen-Room A", "listen-Room B"):
            text = setup.errors(name).strip()
            if text:
                log("--- %s stderr (end):\n%s" % (name, text))
        show_sync_lines(setup)
        status = 1
    else:
        if args.verbose and not args.bench:
            show_sync_lines(setup)
    finally:
        procs.stop_all()
        setup.stop_pulse()
        if setup.namespaces:
            setup.namespaces.remove()
        if args.keep:
            log("working directory: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
