#!/usr/bin/env python3
"""The lowest `listen --play --latency` this computer holds: one receiver plays band-limited noise
from `share --wav` into a private PulseAudio for SECONDS at each latency, in the order given, and
its `played:` summary says how many underruns and overruns it had and how far it strayed from its
schedule.

  latency_floor.py PROGRAM SOURCE_DIR [--seconds S] [--latencies MS,MS,...]

The lowest latency with no underrun and no overrun is the floor; docs/cli.md states it for the
machine it was measured on. The schedule error is printed beside it: the sound server's own
underruns (it ran out of the player's stream for a moment) move what plays by a block, which the
player then meets again.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "cli"))

import sync_check  # noqa: E402

PLAYED = re.compile(r"played: (\d+) underruns, (\d+) overruns.*schedule error up to (\d+) us")


def play_at(setup, latency_ms, seconds):
    env = setup.pulse_env({"XDG_CONFIG_HOME": setup.private_config("Floor")})
    argv = [setup.program, "listen", "--host", "127.0.0.1", "--port", str(setup.port), "--store",
            setup.store("Floor"), "--name", "Floor", "--play", "--latency", str(latency_ms), "--seconds", str(seconds)]
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=seconds + 30)
    out = r.stdout.decode(errors="replace")
    m = PLAYED.search(out)
    if r.returncode != 0 or not m:
        raise sync_check.Failure("listen --latency %d failed (%s): %s" % (latency_ms, r.returncode,
                                                                         r.stderr.decode(errors="replace")[-500:]))
    return int(m.group(1)), int(m.group(2)), int(m.group(3))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("program")
    parser.add_argument("source_dir")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--latencies", default="60,50,45,40,35,30")
    args = parser.parse_args(argv)
    procs = sync_check.Processes()
    work = tempfile.mkdtemp(prefix="tidewarden-floor.")
    setup = sync_check.Setup(os.path.abspath(args.program), os.path.abspath(args.source_dir), work, procs)
    status = 0
    try:
        setup.start_pulse(rooms=False)
        wav = os.path.join(work, "noise.wav")
        sync_check.write_wav(wav, [sync_check.band_limited_noise(8 * sync_check.RATE, seed=5)])
        setup.start_sender(wav)
        setup.pair("Floor")
        floor = None
        for latency in (int(v) for v in args.latencies.split(",")):
            underruns, overruns, error_us = play_at(setup, latency, args.seconds)
            held = underruns == 0 and overruns == 0
            sync_check.log("--latency %4d: %d underruns, %d overruns, schedule error up to %d us%s"
                           % (latency, underruns, overruns, error_us, "" if held else "  (not held)"))
            if held:
                floor = latency
        sync_check.log("floor: %s" % ("%d ms" % floor if floor is not None else "none of these held"))
    except sync_check.Failure as why:
        sync_check.log("FAILED: %s" % why)
        status = 1
    finally:
        procs.stop_all()
        setup.stop_pulse()
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
