"""NDI tracking systems (Polaris Vega/Lyra, Vicra/Spectra, Aurora) from Python, through the ZentarikNDI
plugin, exactly as the ndi-track runner uses it: the same open, tool set-up, frame-locked polling,
reconnection and frame records.

Two interfaces:

* ``Tracker``: frames as objects (frame number, host time, per tool id, name, state, pose, quality,
  RMS error), the device's identity and its link state with lost/reconnected events::

      with zentarik_ndi.Tracker(simulate="vega") as tracker:
          for frame in tracker.frames(timeout=5):
              print(frame.frame_number, [(t.name, t.state, t.position) for t in frame.tools])

* ``NDITracker``: the settings dictionary and methods of scikit-surgerynditracker's class of the same
  name, so that a script written for it runs with only its import line changed.
"""

import collections
import logging
import time

from . import _native
from ._native import Frame, LinkEvent, Tool, process_cpu_seconds

__all__ = ["Tracker", "NDITracker", "Frame", "Tool", "LinkEvent", "TrackerError", "SettingsError",
           "FileError", "DeviceError", "process_cpu_seconds"]

_log = logging.getLogger("zentarik_ndi")


class TrackerError(Exception):
    """An error of the tracker, with the runner's message and its exit code (2: bad settings)."""

    def __init__(self, message, exit_code=1):
        super().__init__(message)
        self.exit_code = exit_code


class SettingsError(TrackerError, ValueError):
    """Settings that do not fit (unknown algorithm, options that exclude each other, ...)."""


class FileError(TrackerError, FileNotFoundError):
    """A file named in the settings is missing or unreadable (tool definition, workspace, module)."""


class DeviceError(TrackerError, OSError):
    """The device cannot be found or opened, or stayed away longer than the reconnect time-out."""


def _translate(error):
    message = str(error)
    code = getattr(error, "exit_code", 1)
    if code == 2:
        return SettingsError(message, code)
    if " not found" in message or message.startswith("cannot read workspace"):
        return FileError(message, code)
    return DeviceError(message, code)


def _call(function, *args):
    try:
        return function(*args)
    except _native.TrackerError as error:
        if getattr(error, "exit_code", 1) == 0:
            raise KeyboardInterrupt(str(error)) from None
        raise _translate(error) from None


class Tracker:
    """One stream of the plugin. Settings as ndi-track's options (all optional):

    simulate      "vega", "vicra" or "aurora": the built-in simulator (the default without a device)
    algorithm     stream algorithm id, e.g. "NDITracking.AuroraTrackingStream"
    device        serial port, "auto", IPv4 address or ADDRESS:PORT
    ip_port       TCP port of a Vega/Lyra (8765)
    roms          tool definition files: paths, or (path, port) for an Aurora's physical port
    serial_ports  the serial port table ("auto" searches it; serial devices must be in it)
    rate, range, text_mode, poll, workspace, save_workspace, plugin, log_level (1..5),
    reconnect_timeout (seconds, 0 never gives up; default 120), capture, replay, replay_as_fast_as_asked
    on_link       called with each LinkEvent (device lost / reconnected), from the thread that takes the
                  frames, in their order

    The tracking runs on threads of its own; Python only takes what arrived, with the GIL released while
    it waits, so a slow consumer never holds the polling up (a consumer that falls behind by more than
    100000 frames loses the oldest, counted in ``counts["dropped"]``).
    """

    def __init__(self, on_link=None, **settings):
        self._native = _native.NativeTracker(**settings)
        self._on_link = on_link
        self._events = collections.deque()
        self._delivered = 0
        self.link_events = []

    # --- life cycle
    def open(self):
        """Loads the module, configures, opens and starts the stream (raises DeviceError and co.)."""
        try:
            _call(self._native.open)
        finally:
            self._pass_notes()
        return self

    def close(self):
        """Stops and closes the stream, unloads the module; no thread is left. Idempotent."""
        self._native.close()
        self._pass_notes()

    @property
    def is_open(self):
        return self._native.is_open

    def __enter__(self):
        if not self._native.is_open:
            self.open()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # --- frames
    def get_frame(self, timeout=None):
        """The next frame, waiting up to ``timeout`` seconds (None: for ever); None at the time-out."""
        return self._next(timeout)

    def frames(self, timeout=None):
        """Every frame in order, each waited for up to ``timeout`` seconds (TimeoutError after that;
        None waits for ever). Ends when the tracker is closed. Ctrl-C ends a wait (KeyboardInterrupt)."""
        while True:
            frame = self._next(timeout)
            if frame is None:
                if not self._native.is_open:
                    return
                raise TimeoutError("no frame within %g s" % timeout)
            yield frame

    def _next(self, timeout):
        # Woken by link events too, so that on_link hears of a loss while no frame comes.
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            self._dispatch_events()
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            frame = _call(self._native.next, left, True)
            self._pass_notes()
            if frame is not None:
                self._delivered += 1
                return frame
            self._dispatch_events()
            if not self._native.is_open or (deadline is not None and time.monotonic() >= deadline):
                return None

    def latest(self):
        """The newest frame that arrived (older queued ones are dropped), or None without waiting."""
        frames = self._native.drain()
        self._delivered += len(frames)
        self._dispatch_events()
        return frames[-1] if frames else None

    # --- device
    @property
    def identity(self):
        """The device's model, serial number, firmware and API revision (a dict), once open."""
        return self._native.identity

    @property
    def link(self):
        """The device link now: state ("connected", "lost", "reconnected"), attempt, seconds_lost, outages,
        cause, and the runner's status line."""
        return self._native.link

    @property
    def counts(self):
        """Frames received from the stream, delivered to Python, dropped, queued."""
        return self._native.counts

    @property
    def algorithm(self):
        return self._native.algorithm

    @property
    def where(self):
        return self._native.where

    def _pass_notes(self):
        for line in self._native.take_notes():
            _log.warning(line) if ("lost" in line or "cannot" in line) else _log.info(line)

    def _dispatch_events(self):
        self._events.extend(self._native.take_link_events())
        while self._events and self._events[0].after_frames <= self._delivered:
            event = self._events.popleft()
            self.link_events.append(event)
            if self._on_link is not None:
                self._on_link(event)


from .nditracker import NDITracker  # noqa: E402  (it builds on Tracker)
