"""Helpers of the zentarik_ndi tests: the simulator as a process of its own, as a device would be."""

import os
import signal
import subprocess
import time

import pytest

BIN_DIR = os.environ.get("ZNDI_BIN_DIR", "")
DATA_DIR = os.environ.get("ZNDI_TEST_DATA_DIR", "")
ROMS = os.path.join(DATA_DIR, "roms")
# Far above what any step takes on a loaded machine; only catches a run that hangs.
GUARD_SECONDS = 60


def wait_for(condition, what, seconds=GUARD_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.01)


class Simulator:
    """ndi-sim with the given arguments; `device` is its pseudo-terminal or `port` its TCP port."""

    def __init__(self, tmp_path, *args):
        self.args = list(args)
        self.out = tmp_path / ("sim-%d.out" % time.monotonic_ns())
        self.process = None
        self.device = None
        self.port = None
        self.start()

    def start(self):
        self.out.write_text("")
        with open(self.out, "w") as out:
            self.process = subprocess.Popen([os.path.join(BIN_DIR, "ndi-sim")] + self.args, stdout=out,
                                            stderr=subprocess.STDOUT)
        wait_for(lambda: "listening " in self.out.read_text() or self.process.poll() is not None,
                 "the simulator to listen")
        words = self.out.read_text().split("listening ", 1)[1].split()
        if words[0] == "tcp":
            self.port = int(words[2])
        else:
            self.device = words[1]

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.terminate()
            self.process.wait(GUARD_SECONDS)
        self.process = None


@pytest.fixture
def simulator(tmp_path):
    started = []

    def start(*args):
        sim = Simulator(tmp_path, *args)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


def rom(name):
    return os.path.join(ROMS, name)


def thread_count():
    return len(os.listdir("/proc/self/task"))
