"""zentarik_ndi.Tracker: frames, identity, the device link, errors, Ctrl-C and the close."""

import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import GUARD_SECONDS, rom, thread_count, wait_for
import zentarik_ndi
from zentarik_ndi import DeviceError, FileError, SettingsError, Tracker


@pytest.mark.parametrize("system, tools", [("vega", 2), ("vicra", 2), ("aurora", 2)])
def test_frames_of_the_built_in_simulator(system, tools):
    with Tracker(simulate=system) as tracker:
        assert tracker.algorithm.startswith("NDITracking.")
        identity = tracker.identity
        assert identity["model"] and identity["serial_number"] and identity["text"]
        numbers = []
        for frame in tracker.frames(timeout=GUARD_SECONDS):
            assert len(frame.tools) == tools
            assert frame.host_time > 1e9 and frame.time_ms == int(round(frame.host_time * 1000))
            for tool in frame.tools:
                assert tool.id and tool.name and tool.space == "camera"
                if tool.state == "ok":
                    assert tool.has_pose and tool.position.shape == (3,) and tool.rotation.shape == (4,)
                    assert abs(np.linalg.norm(tool.rotation) - 1) < 1e-6
                    m = tool.matrix
                    assert m.shape == (4, 4) and np.allclose(m[:3, 3], tool.position)
                    assert tool.rms >= 0 and 0 <= tool.quality <= 1
            numbers.append(frame.frame_number)
            if len(numbers) == 10:
                break
        assert tracker.link["state"] == "connected"
    # every frame once, in order (a frame the device itself skipped under load leaves a gap)
    assert all(a < b for a, b in zip(numbers, numbers[1:])), numbers
    assert not tracker.is_open


def test_device_time_reasons_and_names():
    with Tracker(simulate="vega", names={"tool_8700339": "Pointer"}) as tracker:
        frames = [tracker.get_frame(timeout=GUARD_SECONDS) for _ in range(5)]
    # the simulated Vega answers BX2: its own time stamp on every frame
    times = [f.device_time_ns for f in frames]
    assert all(t is not None for t in times) and all(a < b for a, b in zip(times, times[1:])), times
    assert abs(frames[0].device_time - times[0] * 1e-9) < 1e-6
    assert frames[0].alerts == [] or all("text" in a for a in frames[0].alerts)
    names = sorted(t.name for t in frames[0].tools)
    assert names == ["Pointer", "tool_8700340"]
    assert all(t.reason == "" for t in frames[0].tools if t.state == "ok")
    with Tracker(simulate="vicra") as tracker:
        assert tracker.get_frame(timeout=GUARD_SECONDS).device_time is None


@pytest.mark.parametrize("settings, error, message", [
    ({"roms": ["/nonexistent/tool.rom"]}, FileError, "tool definition file not found: /nonexistent/tool.rom"),
    ({"algorithm": "NDITracking.Nothing"}, SettingsError, "unknown algorithm id 'NDITracking.Nothing'"),
    ({"simulate": "vega", "device": "127.0.0.1"}, SettingsError, "--simulate and --device exclude each other"),
    ({"device": "127.0.0.1", "ip_port": 1}, DeviceError, "could not open and start the stream on 127.0.0.1:1"),
    ({"algorithm": "NDITracking.AuroraTrackingStream", "device": "/dev/ndi-none",
      "serial_ports": ["/dev/ndi-none"]}, DeviceError, "no such device: /dev/ndi-none"),
    ({"plugin": "/nonexistent/plugin.so"}, FileError, "plugin module not found: /nonexistent/plugin.so"),
])
def test_errors_carry_the_runners_messages(settings, error, message):
    tracker = Tracker(**settings)
    with pytest.raises(error, match=message):
        tracker.open()
    assert not tracker.is_open
    with pytest.raises(TypeError, match="unknown setting: colour"):
        Tracker(colour="red")


def test_a_lost_and_reconnected_device_is_seen_by_the_iterator(simulator):
    sim = simulator("--system", "vega", "--listen", "127.0.0.1:0")
    events = []
    tracker = Tracker(device="127.0.0.1", ip_port=sim.port, roms=[rom("tool_8700339.rom")],
                      on_link=events.append)
    with tracker:
        frames = tracker.frames(timeout=GUARD_SECONDS)
        next(frames)
        port = sim.port
        sim.stop()
        # the stream's one frame with every tool missing
        for frame in frames:
            if all(t.state == "missing" for t in frame.tools):
                break
        # the same port again, as a restarted camera
        sim.args = ["--system", "vega", "--listen", "127.0.0.1:%d" % port]
        sim.start()
        for frame in frames:
            if frame.tools[0].state == "ok" and len(events) == 2:
                break
        assert [e.connected for e in events] == [False, True]
        assert events[0].cause
        assert tracker.link["outages"] == 1 and tracker.link["state"] == "reconnected"
    assert [e.connected for e in tracker.link_events] == [False, True]


def test_no_thread_is_left_after_close():
    before = thread_count()
    tracker = Tracker(simulate="vicra").open()
    assert tracker.get_frame(timeout=GUARD_SECONDS) is not None
    assert thread_count() > before
    tracker.close()
    wait_for(lambda: thread_count() == before, "the threads to end")
    tracker.close()  # a second close does nothing
    assert tracker.get_frame(timeout=0.01) is None


def test_a_slow_consumer_loses_nothing_and_the_counts_add_up():
    with Tracker(simulate="vega") as tracker:
        wait_for(lambda: tracker.counts["received"] >= 30, "frames to arrive while nobody takes them")
        frames = [tracker.get_frame(timeout=GUARD_SECONDS) for _ in range(30)]
        counts = tracker.counts
    numbers = [f.frame_number for f in frames]
    assert all(a < b for a, b in zip(numbers, numbers[1:])), numbers
    # every frame the stream published in between reached Python
    assert frames[-1].polls["frames_published"] - frames[0].polls["frames_published"] == 29
    assert counts["dropped"] == 0 and counts["delivered"] == 30 and counts["received"] >= 30


def test_ctrl_c_ends_a_blocking_wait(tmp_path, simulator):
    sim = simulator("--system", "vega", "--listen", "127.0.0.1:0")
    script = tmp_path / "wait.py"
    script.write_text(textwrap.dedent("""
        import sys, zentarik_ndi
        tracker = zentarik_ndi.Tracker(device="127.0.0.1", ip_port=%d, reconnect_timeout=0).open()
        tracker.get_frame(timeout=60)
        try:
            print("waiting", flush=True)
            while True:
                tracker.get_frame(timeout=None)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        tracker.close()
        print("closed", flush=True)
        """ % sim.port))
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ))
    assert child.stdout.readline().strip() == "waiting"
    # a device that sends nothing more: the wait blocks until Ctrl-C
    sim.process.send_signal(signal.SIGSTOP)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=GUARD_SECONDS)
    assert out.split() == ["interrupted", "closed"]
    assert child.returncode == 0


def test_the_module_is_importable_and_says_what_it_has():
    for name in ("Tracker", "NDITracker", "Frame", "Tool", "LinkEvent", "DeviceError", "process_cpu_seconds"):
        assert hasattr(zentarik_ndi, name)
    assert issubclass(DeviceError, OSError) and issubclass(FileError, FileNotFoundError)
    assert issubclass(SettingsError, ValueError)


def test_ctrl_c_ends_an_open_against_a_silent_device(tmp_path, simulator):
    sim = simulator("--system", "vega", "--listen", "127.0.0.1:0")
    # it accepts the connection (the kernel does) but never answers: the open waits for its replies
    sim.process.send_signal(signal.SIGSTOP)
    script = tmp_path / "open.py"
    script.write_text(textwrap.dedent("""
        import zentarik_ndi
        tracker = zentarik_ndi.Tracker(device="127.0.0.1", ip_port=%d)
        try:
            print("opening", flush=True)
            tracker.open()
            print("opened", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        print("open" if tracker.is_open else "closed", flush=True)
        """ % sim.port))
    child = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "opening"
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=GUARD_SECONDS)
    assert out.split() == ["interrupted", "closed"]
