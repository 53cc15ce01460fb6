#!/usr/bin/env python3
"""Two receivers of one sender, measured on the sound for minutes: the offset between them every
10 s after they have had 2 s to align (worst and median), and the largest schedule error the
receivers report on their `sync:` lines.

  sync_bench.py PROGRAM SOURCE_DIR [--minutes N] [--netns] [--latency MS]

The setup and the measurement are tests/cli/sync_check.py's; this only runs it for longer.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "cli"))

import sync_check  # noqa: E402


def main(argv):
    return sync_check.main(["--bench"] + argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
