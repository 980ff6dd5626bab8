"""Measured run: frames delivered to Python by zentarik_ndi.Tracker, beside ndi-track on the same device.

    PYTHONPATH=BUILD/python python3 bench/python/python_delivery_run.py BUILD/bin [rate Hz] [seconds]

Starts ndi-sim (a Vega on 127.0.0.1, two tools) at the rate, takes frames for the seconds with a consumer
that only counts them and reads their frame numbers, then runs ndi-track (CSV to /dev/null) against the
same simulator for as long. Lost: device frame numbers missing between the first and the last frame
taken; repeated: a number at or below the one before; dropped: frames the binding's queue let go. CPU:
the whole process (the stream's threads, the pump and Python) per frame taken, beside ndi-track's.
"""

import os
import resource
import subprocess
import sys
import time

import zentarik_ndi

bin_dir = sys.argv[1]
rate = int(sys.argv[2]) if len(sys.argv) > 2 else 60
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
roms = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data", "roms")
tools = [os.path.join(roms, "tool_8700339.rom"), os.path.join(roms, "tool_8700340.rom")]

sim = subprocess.Popen([os.path.join(bin_dir, "ndi-sim"), "--system", "vega", "--rate", str(rate), "--listen",
                        "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
port = int(sim.stdout.readline().split()[3])
try:
    with zentarik_ndi.Tracker(device="127.0.0.1", ip_port=port, roms=tools) as tracker:
        first = tracker.get_frame(timeout=30)
        numbers = [first.frame_number]
        polls_first = first.polls
        cpu0 = zentarik_ndi.process_cpu_seconds()
        end = time.monotonic() + seconds
        for frame in tracker.frames(timeout=5):
            numbers.append(frame.frame_number)
            if time.monotonic() >= end:
                break
        polls_last = frame.polls
        cpu = zentarik_ndi.process_cpu_seconds() - cpu0
        counts = tracker.counts
    taken = len(numbers) - 1
    span = numbers[-1] - numbers[0]
    repeated = sum(1 for a, b in zip(numbers, numbers[1:]) if b <= a)
    gaps = span - taken + repeated
    published = polls_last["frames_published"] - polls_first["frames_published"]
    skipped = polls_last["frames_skipped"] - polls_first["frames_skipped"]
    print("python:  %d Hz for %g s: %d frames taken of %d the device numbered (%.2f %%); of the stream's %d "
          "published %d taken (%d lost on the way to Python, %d repeated, %d dropped by the queue); %d numbers "
          "skipped by the device between polls (%d gaps seen); CPU %.1f us a frame (%.1f %% of a core)"
          % (rate, seconds, taken, span, 100.0 * taken / span, published, taken, published - taken, repeated,
             counts["dropped"], skipped, gaps, 1e6 * cpu / taken, 100.0 * cpu / seconds))

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    run = subprocess.run([os.path.join(bin_dir, "ndi-track"), "--device", "127.0.0.1", "--ip-port", str(port),
                          "--rom", tools[0], "--rom", tools[1], "--duration", str(seconds), "--format", "csv",
                          "-o", "/dev/null", "--log-level", "5"], capture_output=True, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    runner_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    summary = [line for line in run.stderr.splitlines() if "polls:" in line]
    published = int(summary[0].split("frames: ")[1].split()[0]) if summary else 0
    print("runner:  %d frames published; CPU %.1f us a frame (%.1f %% of a core)   [%s]"
          % (published, 1e6 * runner_cpu / max(published, 1), 100.0 * runner_cpu / seconds,
             summary[0] if summary else run.stderr.strip()))
finally:
    sim.terminate()
    sim.wait()
