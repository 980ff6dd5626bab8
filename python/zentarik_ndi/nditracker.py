"""``NDITracker``: scikit-surgerynditracker's settings dictionary, methods, return types and errors, over
the ZentarikNDI runner core. A script written for that package runs with only its import changed::

    from zentarik_ndi import NDITracker      # was: from sksurgerynditracker.nditracker import NDITracker

Differences, each chosen (README, "Switching from scikit-surgerynditracker"):

* Port handles are the tool's place in the tool order plus one (1, 2, ...), not the device's handle
  numbers: the plugin hides those; they stay fixed for the tool, as the device's do.
* The stream starts polling when the tracker is made (the plugin's open ends with tracking started);
  ``start_tracking``/``stop_tracking`` keep their state checks and errors but only mark the state, and
  ``get_frame`` returns the newest frame the stream has, waiting (up to 1 s) for one newer than the
  frame it returned last, so that two calls never return the same frame while the device runs.
* No ``ping`` before a Vega's TCP open; a lost device is reconnected by itself (frames in between show
  the tools missing: NaN poses), and after ``reconnect timeout`` seconds (default 120) ``get_frame``
  raises OSError.
* ``"serial port"`` as an int indexes the sorted list of /dev/ttyUSB* and /dev/ttyACM* (pyserial's
  list is not used); without it the plugin's port search ("auto") probes the first ``"ports to
  probe"`` of that list.
* ``"tracker type": "simulate"`` (or ``"simulate": True`` with "vega", "polaris" or "aurora") runs the
  built-in simulator; ``"dummy"`` keeps the package's dummy (no device, no I/O).
"""

import glob
import os
import time

import numpy as np

from . import FileError, SettingsError, Tracker, TrackerError

_ALGORITHMS = {
    "vega": "NDITracking.PolarisVegaTrackingStream",
    "polaris": "NDITracking.PolarisVicraTrackingStream",
    "aurora": "NDITracking.AuroraTrackingStream",
}
_SIMULATED = {"vega": "vega", "polaris": "vicra", "aurora": "aurora"}
_CHECKLIST = ("Check that the device is connected and switched on, and that you may use the port "
              "(on Linux, membership of the \"dialout\" group).")
# How long the first frame (which tells the tool list) and a newer frame are waited for.
_FIRST_FRAME_SECONDS = 10.0
_NEWER_FRAME_SECONDS = 1.0


def _serial_ports():
    return sorted(glob.glob("/dev/ttyUSB*")) + sorted(glob.glob("/dev/ttyACM*"))


def _quaternion_matrix(q):
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def _average_quaternion(quaternions):
    """The eigenvector of the largest eigenvalue of sum(q q^T) (Markley et al.)."""
    m = np.zeros((4, 4))
    for q in quaternions:
        m += np.outer(q, q)
    values, vectors = np.linalg.eigh(m)
    return vectors[:, np.argmax(values)]


class NDITracker:
    """scikit-surgerynditracker's ``NDITracker(configuration)``: construction checks the settings,
    connects, loads the tool files and leaves the tracker "ready"."""

    def __init__(self, configuration):
        if "tracker type" not in configuration:
            raise KeyError("Configuration must contain 'Tracker type'")
        kind = configuration["tracker type"]
        if kind not in ("vega", "aurora", "polaris", "dummy", "simulate"):
            raise ValueError("Supported trackers are 'vega', 'aurora', 'polaris', and 'dummy'")
        self.use_quaternions = configuration.get("use quaternions", False)
        self.buffer_size = configuration.get("smoothing buffer", 1)
        self.port_handles = []
        self.time_stamps = []
        self.frame_numbers = []
        self.qualities = []
        self.rvec_rolling_means = []
        self.tvec_rolling_means = []
        self._buffers = {}
        self._tracker = None
        self._descriptions = []
        self._handles = []
        self._tool_keys = []
        self._last_frame = None
        self._state = None
        self._dummy = kind == "dummy"

        simulate = configuration.get("simulate", False) or kind == "simulate"
        if kind == "simulate":
            kind = "vega"
        if kind == "vega" and not simulate:
            if "ip address" not in configuration:
                raise KeyError("Configuration for vega must contain'ip address'")
            configuration.setdefault("port", 8765)
        roms = configuration.get("romfiles")
        if kind in ("vega", "polaris") and roms is None and not simulate:
            raise KeyError("Configuration for vega and polaris mustcontain a list of 'romfiles'")
        if kind == "aurora":
            roms = None
        for path in roms or []:
            if not os.path.exists(path):
                raise FileNotFoundError("ROM file '%s' not found." % path)
        self._roms = list(roms or [])

        if self._dummy:
            self._descriptions = list(self._roms)
            self._handles = [None] * len(self._roms)
            self._state = "ready"
            return

        settings = {"algorithm": _ALGORITHMS[kind], "roms": self._roms,
                    "log_level": configuration.get("log level", 4)}
        if "reconnect timeout" in configuration:
            settings["reconnect_timeout"] = configuration["reconnect timeout"]
        failure = None
        if simulate:
            settings["simulate"] = _SIMULATED[kind]
            failure = "Could not connect to the simulated %s" % kind
        elif kind == "vega":
            address = configuration["ip address"]
            settings["device"] = str(address)
            settings["ip_port"] = int(configuration["port"])
            failure = "Could not connect to network NDI deviceat %s" % address
        else:
            port = configuration.get("serial port")
            if port is None:
                candidates = _serial_ports()[:int(configuration.get("ports to probe", 20))]
                if not candidates:
                    raise OSError("Could not find any NDI device in 0 serial port candidates checked. " + _CHECKLIST)
                settings["device"] = "auto"
                settings["serial_ports"] = candidates
                failure = ("Could not find any NDI device in %d serial port candidates checked. " % len(candidates)
                           + _CHECKLIST)
            else:
                if isinstance(port, int):
                    available = _serial_ports()
                    if port >= len(available):
                        raise OSError("Could not connect to serial port%d as there are only %d ports available. "
                                      % (port, len(available)) + _CHECKLIST)
                    port = available[port]
                settings["device"] = port
                settings["serial_ports"] = [port]
                failure = "Could not connect to an NDI device on the chosen port, %s. " % port + _CHECKLIST

        self._tracker = Tracker(**settings)
        try:
            self._tracker.open()
        except FileError as error:
            self._tracker = None
            raise FileNotFoundError(str(error)) from None
        except SettingsError as error:
            self._tracker = None
            raise ValueError(str(error)) from None
        except TrackerError as error:
            self._tracker = None
            raise OSError("%s (%s)" % (failure, error)) from None
        self._learn_tools()
        self._state = "ready"

    def _learn_tools(self):
        """Tool order: the tool files as configured, then the device's other tools as first seen."""
        frame = self._tracker.get_frame(timeout=_FIRST_FRAME_SECONDS)
        self._last_frame = frame
        stems = [os.path.splitext(os.path.basename(path))[0] for path in self._roms]
        seen = {tool.name: tool.id for tool in frame.tools} if frame is not None else {}
        keys = []
        for stem in stems:
            keys.append(seen.get(stem, stem))
        extra = 0
        if frame is not None:
            for tool in frame.tools:
                if tool.id not in keys and tool.name not in stems:
                    keys.append(tool.id)
                    extra += 1
        self._tool_keys = keys
        self._descriptions = list(self._roms) + list(range(extra))
        self._handles = list(range(1, len(keys) + 1))

    # --- the package's methods
    def start_tracking(self):
        if self._dummy:
            raise ValueError("the dummy tracker has no device to start")
        if self._state != "ready":
            raise ValueError("Called start tracking before device ready,\n    try calling connect first")
        self._state = "tracking"

    def stop_tracking(self):
        if self._dummy:
            raise ValueError("the dummy tracker has no device to stop")
        if self._tracker is None:
            raise ValueError("stop tracking called with no NDI device")
        self._state = "ready"

    def get_tool_descriptions(self):
        return list(self._handles), list(self._descriptions)

    def close(self):
        if self._state is None:
            raise ValueError("close called with no NDI device")
        if self._state == "tracking":
            self.stop_tracking()
        if self._tracker is not None:
            self._tracker.close()
            self._tracker = None
        self._state = None

    def get_frame(self):
        stamp = time.time()
        if self._dummy:
            return self._dummy_frame(stamp)
        if self._tracker is None:
            raise ValueError("get_frame called with no NDI device")
        frame = self._newer_frame()
        handles, stamps, numbers, rotations, translations, qualities = [], [], [], [], [], []
        tools = {}
        if frame is not None:
            for tool in frame.tools:
                tools[tool.id] = tool
                tools.setdefault(tool.name, tool)
        number = np.float64(np.nan)
        if frame is not None and frame.frame_number is not None:
            number = np.float64(frame.frame_number)
        for handle, key in zip(self._handles, self._tool_keys):
            tool = tools.get(key)
            handles.append(handle)
            stamps.append(stamp)
            numbers.append(number)
            if tool is not None and tool.has_pose:
                rotations.append(np.array(tool.rotation, dtype=np.float64))
                translations.append(np.array(tool.position, dtype=np.float64))
                qualities.append(np.float64(tool.rms))
            else:
                rotations.append(np.full(4, np.nan))
                translations.append(np.full(3, np.nan))
                qualities.append(np.float64(np.nan))
        self.add_frame_to_buffer(handles, stamps, numbers, rotations, translations, qualities,
                                 rot_is_quaternion=True)
        return self.get_smooth_frame(handles)

    def _newer_frame(self):
        """The newest frame, waiting for one newer than the last returned while the device runs."""
        try:
            newest = self._tracker.latest()
            if newest is None:
                newest = self._tracker.get_frame(timeout=_NEWER_FRAME_SECONDS)
                later = self._tracker.latest()
                newest = later if later is not None else newest
        except TrackerError as error:
            raise OSError(str(error)) from None
        if newest is not None:
            self._last_frame = newest
        return self._last_frame

    def _dummy_frame(self, stamp):
        n = len(self._handles)
        if self.use_quaternions:
            poses = [np.full((1, 7), np.nan) for _ in range(n)]
        else:
            poses = []
            for _ in range(n):
                pose = np.full((4, 4), np.nan)
                pose[3] = [0.0, 0.0, 0.0, 1.0]
                poses.append(pose)
        return ([None] * n, [np.float64(stamp)] * n, [np.float64(0.0)] * n, poses, [np.float64(0.0)] * n)

    # --- the base class's buffers (public there, so kept)
    def add_frame_to_buffer(self, port_handles, time_stamps, frame_numbers, tracking_rot, tracking_trans,
                            quality, rot_is_quaternion=False):
        """Adds one frame per tool to the smoothing buffers (rotations as quaternions w, x, y, z)."""
        if self.buffer_size < 1:
            raise ValueError("Buffer size must be a least 1")
        for i, handle in enumerate(port_handles):
            buffer = self._buffers.get(handle)
            if buffer is None:
                buffer = {"stamps": np.full(self.buffer_size, np.nan),
                          "quality": np.full(self.buffer_size, np.nan),
                          "rot": np.full((self.buffer_size, 4), np.nan),
                          "trans": np.full((self.buffer_size, 3), np.nan),
                          "frame": np.float64(np.nan)}
                self._buffers[handle] = buffer
                self.port_handles.append(handle)
            rotation = np.asarray(tracking_rot[i], dtype=np.float64)
            if not rot_is_quaternion:
                raise ValueError("rotations are taken as quaternions")
            for name, value in (("stamps", time_stamps[i]), ("quality", quality[i]), ("rot", rotation),
                                ("trans", tracking_trans[i])):
                buffer[name] = np.roll(buffer[name], -1, axis=0)
                buffer[name][-1] = value
            buffer["frame"] = np.float64(frame_numbers[i])
        self.time_stamps = [self._buffers[h]["stamps"] for h in self.port_handles]
        self.frame_numbers = [self._buffers[h]["frame"] for h in self.port_handles]
        self.qualities = [self._buffers[h]["quality"] for h in self.port_handles]
        self.rvec_rolling_means = [self._buffers[h]["rot"] for h in self.port_handles]
        self.tvec_rolling_means = [self._buffers[h]["trans"] for h in self.port_handles]

    def get_smooth_frame(self, port_handles):
        """The package's five lists from the buffers: means over the last ``smoothing buffer`` frames."""
        handles, stamps, numbers, tracking, qualities = [], [], [], [], []
        for handle in port_handles:
            if handle not in self._buffers:
                raise ValueError("no smoothing buffer for port handle %s" % handle)
            buffer = self._buffers[handle]
            with np.errstate(all="ignore"), _quiet_nanmean():
                stamp = np.nanmean(buffer["stamps"])
                translation = np.nanmean(buffer["trans"], axis=0)
                quality = np.nanmean(buffer["quality"])
            valid = buffer["rot"][~np.isnan(buffer["rot"]).any(axis=1)]
            if self.buffer_size == 1 or len(valid) <= 1:
                rotation = buffer["rot"][-1]
            else:
                rotation = _average_quaternion(valid)
            handles.append(handle)
            stamps.append(np.float64(stamp))
            numbers.append(buffer["frame"])
            qualities.append(np.float64(quality))
            if self.use_quaternions:
                tracking.append(np.concatenate([rotation, translation]).reshape(1, 7))
            else:
                pose = np.eye(4)
                pose[:3, :3] = _quaternion_matrix(rotation)
                pose[:3, 3] = translation
                tracking.append(pose)
        return handles, stamps, numbers, tracking, qualities


class _quiet_nanmean:
    """numpy warns on the mean of an all-NaN slice; NaN is the answer the package gives."""

    def __enter__(self):
        import warnings
        self._catch = warnings.catch_warnings()
        self._catch.__enter__()
        warnings.simplefilter("ignore", category=RuntimeWarning)

    def __exit__(self, *exc):
        return self._catch.__exit__(*exc)
