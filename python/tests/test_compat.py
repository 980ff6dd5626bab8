"""NDITracker as scikit-surgerynditracker's users call it, against the simulator of each family."""

import ast
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import GUARD_SECONDS, rom
from zentarik_ndi import NDITracker

HERE = os.path.dirname(os.path.abspath(__file__))
VEGA_SETTINGS = '{"tracker type": "vega", "ip address": "127.0.0.1", "port": 8765,'


def run_example(tmp_path, settings_line):
    """The example with its import line changed (and the settings naming the simulator); its output."""
    script = open(os.path.join(HERE, "example_script.py")).read()
    assert VEGA_SETTINGS in script
    script = script.replace("from sksurgerynditracker.nditracker import NDITracker", "from zentarik_ndi import NDITracker")
    script = script.replace(VEGA_SETTINGS, settings_line)
    (tmp_path / "example.py").write_text(script)
    shutil.copy(rom("tool_8700339.rom"), tmp_path / "tool.rom")
    done = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=GUARD_SECONDS)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def frame_numbers_of(lines):
    # "[(1, 55, array([...]), 0.23)]": the second item of each tuple
    numbers = []
    for line in lines:
        for part in line.split("(")[1:]:
            items = part.split(",")
            if items[0].strip().isdigit():
                numbers.append(int(items[1]))
    return numbers


@pytest.mark.parametrize("family", ["vega", "vicra", "aurora"])
def test_the_example_script_runs_with_only_its_import_changed(tmp_path, simulator, family):
    if family == "vega":
        sim = simulator("--system", "vega", "--listen", "127.0.0.1:0")
        settings = '{"tracker type": "vega", "ip address": "127.0.0.1", "port": %d,' % sim.port
    else:
        sim = simulator("--system", family, "--pty")
        kind = "polaris" if family == "vicra" else "aurora"
        settings = '{"tracker type": "%s", "serial port": "%s",' % (kind, sim.device)
    lines = run_example(tmp_path, settings)
    assert len(lines) == 6
    handles, descriptions = ast.literal_eval(lines[0])
    if family == "aurora":
        # two wired sensors, described by their index; no tool files
        assert handles == [1, 2] and descriptions == [0, 1]
    else:
        assert handles == [1] and descriptions == ["tool.rom"]
    for line in lines[1:]:
        assert line.count("array([") == len(handles), line
    numbers = frame_numbers_of(lines[1:])
    per_call = numbers[::len(handles)]
    # a new frame on every call, in order
    assert per_call == sorted(per_call) and len(set(per_call)) == 5, lines


def test_dummy_tracker_as_the_package_has_it(tmp_path):
    assert NDITracker({"tracker type": "dummy"}).get_frame() == ([], [], [], [], [])
    assert NDITracker({"tracker type": "dummy"}).get_tool_descriptions() == ([], [])
    with pytest.raises(ValueError):
        NDITracker({"tracker type": "dummy"}).start_tracking()
    with pytest.raises(ValueError):
        NDITracker({"tracker type": "dummy"}).stop_tracking()
    a, b = rom("tool_8700339.rom"), rom("tool_8700340.rom")
    dummy = NDITracker({"tracker type": "dummy", "romfiles": [a, b]})
    assert dummy.get_tool_descriptions() == ([None, None], [a, b])
    handles, stamps, numbers, poses, quality = dummy.get_frame()
    assert handles == [None, None] and stamps[0] == stamps[1]
    assert numbers == [0.0, 0.0] and quality == [0.0, 0.0]
    for pose in poses:
        assert pose.shape == (4, 4) and np.isnan(pose[:3]).all() and list(pose[3]) == [0, 0, 0, 1]
    quaternions = NDITracker({"tracker type": "dummy", "romfiles": [a], "use quaternions": "true"}).get_frame()[3]
    assert quaternions[0].shape == (1, 7) and np.isnan(quaternions[0]).all()
    dummy.close()
    with pytest.raises(ValueError, match="close called with no NDI device"):
        dummy.close()


@pytest.mark.parametrize("settings, error, message", [
    ({}, KeyError, "Configuration must contain 'Tracker type'"),
    ({"tracker type": "optotrack"}, ValueError, "Supported trackers are 'vega', 'aurora', 'polaris', and 'dummy'"),
    ({"tracker type": "vega", "romfiles": []}, KeyError, "Configuration for vega must contain'ip address'"),
    ({"tracker type": "vega", "ip address": "127.0.0.1"}, KeyError, "mustcontain a list of 'romfiles'"),
    ({"tracker type": "polaris"}, KeyError, "mustcontain a list of 'romfiles'"),
    ({"tracker type": "polaris", "romfiles": ["/nonexistent/tool.rom"]}, FileNotFoundError,
     "ROM file '/nonexistent/tool.rom' not found."),
    # a port nothing listens on: the runner's own reason follows the package's words
    ({"tracker type": "vega", "ip address": "127.0.0.1", "port": 1, "romfiles": []}, OSError,
     r"Could not connect to network NDI deviceat 127.0.0.1 \(could not open and start the stream"),
    ({"tracker type": "aurora", "serial port": "/dev/ndi-none"}, OSError,
     "Could not connect to an NDI device on the chosen port, /dev/ndi-none.*no such device: /dev/ndi-none"),
])
def test_errors_of_the_package_with_the_runners_reason(settings, error, message):
    with pytest.raises(error, match=message):
        NDITracker(settings)


def test_a_vega_port_default_is_written_into_the_settings():
    settings = {"tracker type": "vega", "ip address": "127.0.0.1", "romfiles": ["/nonexistent.rom"]}
    with pytest.raises(FileNotFoundError):
        NDITracker(settings)
    assert settings["port"] == 8765


def test_types_shapes_and_nan_for_a_missing_tool(simulator):
    # tool 0 is missing from frame 0 on, tool 1 is seen
    sim = simulator("--system", "vega", "--listen", "127.0.0.1:0", "--missing", "0:0-1000000")
    tracker = NDITracker({"tracker type": "vega", "ip address": "127.0.0.1", "port": sim.port,
                          "romfiles": [rom("tool_8700339.rom"), rom("tool_8700340.rom")]})
    tracker.start_tracking()
    with pytest.raises(ValueError, match="Called start tracking before device ready"):
        tracker.start_tracking()
    handles, stamps, numbers, poses, quality = tracker.get_frame()
    assert handles == [1, 2]
    assert all(type(s) is np.float64 for s in stamps) and stamps[0] == stamps[1]
    assert all(type(n) is np.float64 for n in numbers) and numbers[0] == numbers[1] and numbers[0] >= 0
    assert all(type(q) is np.float64 for q in quality)
    missing, seen = poses
    assert missing.dtype == np.float64 and missing.shape == (4, 4)
    assert np.isnan(missing[:3]).all() and list(missing[3]) == [0, 0, 0, 1] and math.isnan(quality[0])
    assert not np.isnan(seen).any() and 0 < quality[1] < 1  # the RMS error in mm
    rotation = seen[:3, :3]
    assert np.allclose(rotation @ rotation.T, np.eye(3), atol=1e-6)
    tracker.stop_tracking()
    tracker.close()
    with pytest.raises(ValueError, match="close called with no NDI device"):
        tracker.close()

    quaternions = NDITracker({"tracker type": "vega", "ip address": "127.0.0.1", "port": sim.port,
                              "romfiles": [rom("tool_8700339.rom"), rom("tool_8700340.rom")],
                              "use quaternions": True})
    _, _, _, rows, _ = quaternions.get_frame()
    assert rows[0].shape == (1, 7) and np.isnan(rows[0]).all()
    assert rows[1].shape == (1, 7) and abs(np.linalg.norm(rows[1][0, :4]) - 1) < 1e-6
    quaternions.close()


def test_smoothing_averages_the_last_frames():
    tracker = NDITracker({"tracker type": "dummy", "smoothing buffer": 2})
    identity = [1.0, 0.0, 0.0, 0.0]
    for step, expected in ((1, (10, -20, 5)), (2, (15, -30, 7.5))):
        tracker.add_frame_to_buffer([7], [float(step)], [float(step)], [identity],
                                    [(10.0 * step, -20.0 * step, 5.0 * step)], [0.1 * step], rot_is_quaternion=True)
        _, stamps, numbers, poses, quality = tracker.get_smooth_frame([7])
        assert np.allclose(poses[0][:3, 3], expected)
        assert np.allclose(poses[0][:3, :3], np.eye(3))
        assert numbers[0] == step
    assert stamps[0] == 1.5 and abs(quality[0] - 0.15) < 1e-12
    with pytest.raises(ValueError):
        tracker.get_smooth_frame([8])
    with pytest.raises(ValueError, match="Buffer size must be a least 1"):
        NDITracker({"tracker type": "dummy", "smoothing buffer": 0}).add_frame_to_buffer(
            [1], [0.0], [0.0], [identity], [(0, 0, 0)], [0.0], rot_is_quaternion=True)
