#!/usr/bin/python3
"""Power-cut campaign through the virtual device.

  tests/reliability/powercut.py [--trials 20] [--seed N] [--dir DIR]

As the crash campaign (crash.py), but each cut ends the whole board at once
(`vdev/vdev power-cut`: SIGKILL to the board's process 1, no shutdown, no
sync) while the client's routes, preset stores and name changes are being
written to the database and configuration.json. The next boot must come up
by itself and lose nothing acknowledged; the database passes
PRAGMA integrity_check and configuration.json is valid and current.

The board shares this PC's kernel: what a process wrote before the cut is in
the page cache and survives, as on a board whose flash write completed. What
the campaign finds is state the programs had not yet handed to the kernel, or
handed over half-done (a torn file, a journal left behind).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash  # noqa: E402


def cut(dev):
    dev.power_cut()
    dev.wait_ready()


def main():
    return crash.run("powercut", 20, cut=cut, slowest="return")


if __name__ == "__main__":
    sys.exit(main())
