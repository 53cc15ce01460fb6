#!/usr/bin/env python3
"""Instances of Tidewarden in one Ardour session, each shared to a receiver of its own, as a person
sets them up: Ardour's window on a private jackd (256-frame periods) and a loopback-only Avahi
daemon, a session of N tracks "Bus 1".."Bus N" each with the known test signal feeding Tidewarden
(VST3 by default, which Ardour tells its track's name; or LV2), and for every instance a
double-click on the plug-in in its mixer strip, a click on Start Sharing, the QR code read from a
screenshot by a receiver that pairs and keeps listening, and the window closed again. Then, per thread of Ardour's process as /proc counts it:

  - before: the same session playing, its windows closed, nothing shared (the baseline);
  - sharing: all N instances sharing, every receiver listening.

It prints both per thread, the threads of ours, and what sharing adds to the process as a share of
one core and as a multiple of the baseline. Exit status 77 when Ardour or jackd cannot run here.

  ardour_instances.py ARDOUR ARDOUR_LUA LV2_DIR VST3_DIR PROGRAM SOURCE_DIR [--format VST3|LV2]
                      [--instances N] [--seconds S] [--shots DIR]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "plugin"))

import editor_walkthrough as walk  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def thread_times(pid):
    """{tid: (name, CPU seconds)} for every thread of `pid`, from /proc/PID/task/*/stat."""
    times = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                stat = f.read()
        except OSError:
            continue  # ended meanwhile
        # "tid (name) state ...": the name may hold spaces and parentheses, so split at the last ')'.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        times[int(task)] = (name, (int(fields[11]) + int(fields[12])) / TICKS)
    return times


def measure(pid, seconds):
    """{tid: (name, percent of one core)} over `seconds`, and the process's total."""
    before = thread_times(pid)
    start = time.monotonic()
    time.sleep(seconds)
    after = thread_times(pid)
    wall = time.monotonic() - start
    shares = {tid: (name, 100.0 * (used - before.get(tid, (name, 0.0))[1]) / wall)
              for tid, (name, used) in after.items()}
    return shares, sum(share for _, share in shares.values())


def advertised(s):
    """The names of the services of our type that the loopback Avahi daemon answers for."""
    out = subprocess.run(["avahi-browse", "--terminate", "--parsable", "--no-db-lookup", "_tidewarden._tcp"],
                         env=s.env, capture_output=True, text=True, timeout=30).stdout
    return sorted({unescape(line.split(";")[3]) for line in out.splitlines() if line.startswith("+;")})


def unescape(name):
    """A service name as avahi-browse --parsable prints it (bytes as \\DDD in decimal, other
    characters after a backslash as themselves), as text."""
    one = lambda m: bytes([int(m.group(1))]) if len(m.group(1)) == 3 else m.group(1)  # noqa: E731
    return re.sub(rb"\\(\d{3}|.)", one, name.encode()).decode(errors="replace")


def printable(text):
    """`text` as it may be printed: what a sender named itself can hold control characters, which
    are shown as escapes instead of reaching the terminal."""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 256 else "\\u%04x" % ord(c)
                   for c in text)


def share_instance(s, entry, number, seconds, shots):
    """Opens instance `number`'s window from its mixer strip, starts sharing, pairs a receiver by
    the QR code on the screen and closes the window again: the receiver, listening."""
    name = "instance-%d" % number
    title = "^Bus %d: Tidewarden" % number
    s.open_by_double_click(*entry, title, name)
    # Out of the mixer strips' way (it opens over them), as one drags a window aside.
    window = s.find_window(title)[0]
    subprocess.run(["xdotool", "windowmove", "--sync", window, "1420", "120"], env=s.env, check=True)
    time.sleep(1.0)
    screen = s.shot(name + "-window")
    editor = walk.Editor(screen, standalone=False)
    s.click(*editor.share_button())
    time.sleep(1.5)
    # The first instance opens the pairing panel by itself: no phone is paired yet. The others
    # share the computer's paired phones, so the panel is opened with Pair phone.
    link = walk.qr_link(s, name + "-pairing-panel", tries=2)
    if not link.startswith("tidewarden://pair?v=1&id="):
        s.click(*editor.pair_button())
        time.sleep(1.5)
        link = walk.qr_link(s, name + "-pair-phone")
    walk.check(link.startswith("tidewarden://pair?v=1&id="), "instance %d's QR code decodes to a pairing link" % number)
    receiver = s.listen("Receiver %d" % number, ["--link", link, "--host", "127.0.0.1", "--seconds", str(seconds)])
    walk.check(walk.read_line(receiver, "paired: ", 30) is not None, "receiver %d pairs with its link" % number)
    walk.check(walk.read_line(receiver, "format: ", 30) is not None, "receiver %d hears instance %d" % (number, number))
    time.sleep(2.0)  # the pairing panel closes by itself once the phone listens
    s.shot(name + "-listening")
    s.double_click(*entry)
    deadline = time.monotonic() + 15
    while s.find_window(title) and time.monotonic() < deadline:
        time.sleep(0.25)
    walk.check(not s.find_window(title), "instance %d's window closes while it shares" % number)
    return receiver


def print_table(before, sharing, instances):
    (shares0, total0), (shares1, total1) = before, sharing
    rows = sorted(set(shares0) | set(shares1), key=lambda tid: -shares1.get(tid, ("", 0.0))[1])
    print("%-18s %8s %14s %14s" % ("thread", "tid", "before %", "%d sharing %%" % instances))
    for tid in rows:
        name = (shares1.get(tid) or shares0.get(tid))[0]
        a = shares0.get(tid, (name, None))[1]
        b = shares1.get(tid, (name, None))[1]
        if max(a or 0.0, b or 0.0) < 0.05:
            continue
        print("%-18s %8d %14s %14s" % (name, tid, "-" if a is None else "%.2f" % a, "-" if b is None else "%.2f" % b))
    print("%-18s %8s %14.2f %14.2f" % ("process", "", total0, total1))
    added = total1 - total0
    print("sharing adds %.2f %% of a core to Ardour's process (%.2f %% per instance), %.2f x the session before "
          "sharing" % (added, added / instances, total1 / total0 if total0 > 0 else float("nan")))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("ardour", "ardour_lua", "lv2_dir", "vst3_dir", "program", "source_dir"):
        parser.add_argument(name)
    parser.add_argument("--format", choices=("VST3", "LV2"), default="VST3")
    parser.add_argument("--instances", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=5.0, help="how long each measurement lasts")
    parser.add_argument("--shots", help="where the screenshots go (a temporary folder if not given)")
    args = parser.parse_args(argv)
    missing = [tool for tool in (args.ardour, args.ardour_lua, "jackd", "avahi-browse") if shutil.which(tool) is None]
    if missing:
        print("SKIPPED: %s not installed (scripts/setup installs them)" % ", ".join(missing), flush=True)
        return 77
    shots = args.shots or tempfile.mkdtemp(prefix="tidewarden-ardour-instances-")
    os.makedirs(shots, exist_ok=True)
    s = walk.Session(shots, args.source_dir, args.program)
    avahi = tempfile.mkdtemp(prefix="tidewarden-avahi-")
    try:
        started = subprocess.run([os.path.join(args.source_dir, "scripts", "avahi-test-daemon"), "start", avahi,
                                  str(os.getpid())], capture_output=True, text=True)
        if started.returncode == 2:
            print("SKIPPED: the Avahi test daemon cannot run here: %s" % started.stderr.strip(), flush=True)
            return 77
        walk.check(started.returncode == 0, "the loopback Avahi daemon starts (%s)" % started.stderr.strip())
        s.env["DBUS_SYSTEM_BUS_ADDRESS"] = started.stdout.strip()
        s.start_x("1920x1080x24")
        s.start_jack(False)
        plugin_dir = args.vst3_dir if args.format == "VST3" else args.lv2_dir
        session, made = walk.ardour_session(s, args.format, args.ardour_lua, plugin_dir, "instances_session.lua",
                                            {"TW_INSTANCES": str(args.instances)})
        walk.check(made.count("PLUGIN %s " % args.format) == args.instances,
                   "ardour7-lua made a session with %d instances (%s)" % (args.instances, made[-400:]))
        ardour, screen = walk.ardour_mixer(s, args.ardour, session, "instances")
        entries = sorted(walk.plugin_entries(s, screen))
        walk.check(len(entries) == args.instances,
                   "every mixer strip shows Tidewarden among its processors (%s)" % entries)

        time.sleep(2.0)
        before = measure(ardour.pid, args.seconds)
        listening_for = 120 + 20 * args.instances
        receivers = [share_instance(s, entry, n, listening_for, shots) for n, entry in enumerate(entries, 1)]
        time.sleep(2.0)
        sharing = measure(ardour.pid, args.seconds)
        ours = walk.ours_in(ardour.pid)
        names = advertised(s)
        for n, receiver in enumerate(receivers, 1):
            walk.check(receiver.poll() is None, "receiver %d still listens after the measurement" % n)

        print("Ardour 7, %d instances of Tidewarden (%s) on %d tracks, jackd dummy at 48 kHz in 256-frame periods; "
              "CPU per thread of Ardour's process from /proc over %.0f s each" % (args.instances, args.format,
                                                                                  args.instances, args.seconds))
        print_table(before, sharing, args.instances)
        print("threads of ours with %d instances sharing: %s" % (args.instances, " ".join(ours)))
        print("advertised over one Avahi connection: %d (%s)" % (len(names), ", ".join(map(printable, names))))
        print("screenshots: %s" % shots)
        walk.check(ours.count("tw-server") == 1 and len(ours) <= 3, "one engine, at most 3 threads of ours (%s)" % ours)
        walk.check(len(names) == args.instances, "every instance is advertised (%s)" % names)
        walk.ardour_quit(s, ardour, "instances")
        return 0
    except walk.Failure as failure:
        print("FAILED:", failure, flush=True)
        return 1
    finally:
        s.close()
        subprocess.run([os.path.join(args.source_dir, "scripts", "avahi-test-daemon"), "stop", avahi],
                       capture_output=True)
        shutil.rmtree(avahi, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
