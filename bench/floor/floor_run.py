#!/usr/bin/env python3
"""The floor beside ndi-track in one run: bench/floor/floor_run.py BIN_DIR ROM_DIR [seconds] [rates]

For each rate: a fresh ndi-sim (Vega, TCP on 127.0.0.1, 20 strays), first the minimal client
(bench_minimal_client: one BX:180F per frame), then ndi-track (--poll-command bx, CSV to a pipe), on
the same tools. After 1.5 s of settling, CPU time and voluntary context switches (wakes) are summed
over every thread of the process from /proc (task/*/schedstat, task/*/status) at the start and the
end of the window; frames are the client's BX replies (its rate times the window) and ndi-track's
distinct frame numbers in the CSV read in the window. Prints CPU and wakes per frame and the ratios.
"""
import glob
import os
import subprocess
import sys
import threading
import time

SETTLE = 1.5


PER_THREAD = {}


def sample(pid):
    cpu_ns = 0
    wakes = 0
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(task + "/schedstat") as f:
                cpu_ns += int(f.read().split()[0])
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        n = int(line.split()[1])
                        wakes += n
                        PER_THREAD.setdefault(task, []).append(n)
        except OSError:
            pass  # a thread that ended between the listing and the read
    return cpu_ns, wakes


def busiest_thread_wakes():
    """Wakes in the window of the thread that woke most (the worker, for ndi-track)."""
    most = max((v[-1] - v[-2] for v in PER_THREAD.values() if len(v) >= 2), default=0)
    PER_THREAD.clear()
    return most


def start_sim(bindir, rate):
    sim = subprocess.Popen([f"{bindir}/ndi-sim", "--system", "vega", "--listen", "127.0.0.1:0", "--strays",
                            "20", "--rate", str(rate)], stdout=subprocess.PIPE, text=True)
    line = sim.stdout.readline().split()
    return sim, int(line[3])


def measure(proc, seconds, frames_in_window):
    time.sleep(SETTLE)
    c0, w0 = sample(proc.pid)
    f0 = frames_in_window()
    time.sleep(seconds)
    c1, w1 = sample(proc.pid)
    f1 = frames_in_window()
    return (c1 - c0) / 1000.0, w1 - w0, f1 - f0


def run_client(bindir, roms, rate, seconds):
    sim, port = start_sim(bindir, rate)
    total = SETTLE + seconds + 1.0
    client = subprocess.Popen([f"{bindir}/bench_minimal_client", "127.0.0.1", str(port), str(rate), str(total)] +
                              roms, stdout=subprocess.DEVNULL)
    PER_THREAD.clear()
    cpu, wakes, _ = measure(client, seconds, lambda: 0)
    PER_THREAD.clear()
    frames = round(seconds * rate)
    client.wait()
    sim.terminate()
    sim.wait()
    return cpu / frames, wakes / frames, frames, frames, wakes / frames


def run_track(bindir, roms, rate, seconds):
    sim, port = start_sim(bindir, rate)
    args = [f"{bindir}/ndi-track", "--device", "127.0.0.1", "--ip-port", str(port), "--poll-command", "bx",
            "--format", "csv", "--duration", str(SETTLE + seconds + 1.0), "--log-level", "3"]
    for rom in roms:
        args += ["--rom", rom]
    track = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seen = set()
    lock = threading.Lock()

    def reader():
        for line in track.stdout:
            field = line.split(",", 2)
            if len(field) > 2 and field[1].isdigit():
                with lock:
                    seen.add(int(field[1]))

    t = threading.Thread(target=reader)
    t.start()

    def count():
        with lock:
            return len(seen)

    PER_THREAD.clear()
    cpu, wakes, published = measure(track, seconds, count)
    worker = busiest_thread_wakes()
    track.wait()
    t.join()
    sim.terminate()
    sim.wait()
    produced = round(seconds * rate)
    return cpu / max(published, 1), wakes / max(published, 1), published, produced, worker / max(published, 1)


def run_track_pty(bindir, roms, baud_index, rate, seconds):
    sim = subprocess.Popen([f"{bindir}/ndi-sim", "--system", "spectra", "--pty", "--pace", "--strays", "20",
                            "--rate", str(rate)], stdout=subprocess.PIPE, text=True)
    path = sim.stdout.readline().split()[2]
    args = [f"{bindir}/ndi-track", "-a", "NDITracking.PolarisVicraTrackingStream", "--device", path,
            "--serial-ports", path, "--rate", str(baud_index), "--format", "csv", "--log-level", "3",
            "--duration", str(SETTLE + seconds + 3.0)]
    for rom in roms:
        args += ["--rom", rom]
    track = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    seen = set()
    lock = threading.Lock()

    def reader():
        for line in track.stdout:
            field = line.split(",", 2)
            if len(field) > 2 and field[1].isdigit():
                with lock:
                    seen.add(int(field[1]))

    t = threading.Thread(target=reader)
    t.start()
    # The open takes about half a second at these speeds: settle from the first frame.
    while True:
        with lock:
            if seen:
                break
        time.sleep(0.05)

    def count():
        with lock:
            return len(seen)

    cpu, wakes, published = measure(track, seconds, count)
    worker = busiest_thread_wakes()
    track.wait()
    t.join()
    sim.terminate()
    sim.wait()
    return cpu / max(published, 1), wakes / max(published, 1), published, round(seconds * rate), \
        worker / max(published, 1)


def main():
    bindir, romdir = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    rates = [int(r) for r in sys.argv[4].split(",")] if len(sys.argv) > 4 else [20, 60, 400]
    roms = sorted(glob.glob(os.path.join(romdir, "tool_*.rom")))
    print(f"Vega over loopback TCP, {len(roms)} tools, 20 strays, BX:180F, {seconds:.0f} s per line after {SETTLE} s")
    print(f"{'program':<12}{'Hz':>5}{'cpu us/f':>10}{'wakes/f':>9}{'frames':>8}{'pub/pr':>8}{'thread w/f':>11}")
    for rate in rates:
        c = run_client(bindir, roms, rate, seconds)
        n = run_track(bindir, roms, rate, seconds)
        print(f"{'minimal':<12}{rate:>5}{c[0]:>10.1f}{c[1]:>9.2f}{c[2]:>8}{'':>8}{c[4]:>11.2f}")
        print(f"{'ndi-track':<12}{rate:>5}{n[0]:>10.1f}{n[1]:>9.2f}{n[2]:>8}{n[2] / n[3]:>8.3f}{n[4]:>11.2f}")
        print(f"{'ratio':<12}{rate:>5}{n[0] / c[0]:>10.2f}{n[1] / c[1]:>9.2f}")
        sys.stdout.flush()
    if os.environ.get("FLOOR_PTY", "1") != "0":
        print("ndi-track alone, Spectra over a paced pseudo-terminal (one reply per published frame)")
        print(f"{'line':<12}{'Hz':>5}{'cpu us/f':>10}{'wakes/f':>9}{'frames':>8}{'pub/pr':>8}{'thread w/f':>11}")
        for label, index in (("pty 921600", 6), ("pty 115200", 5)):
            n = run_track_pty(bindir, roms, index, 20, seconds)
            print(f"{label:<12}{20:>5}{n[0]:>10.1f}{n[1]:>9.2f}{n[2]:>8}{n[2] / n[3]:>8.3f}{n[4]:>11.2f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
