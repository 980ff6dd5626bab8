# The example script written against scikit-surgerynditracker's documented interface. The tests run it
# with its import line changed to zentarik_ndi's, and its settings line naming the simulator they start.
import numpy as np
from sksurgerynditracker.nditracker import NDITracker
tracker = NDITracker({"tracker type": "vega", "ip address": "127.0.0.1", "port": 8765,
                      "romfiles": ["tool.rom"], "smoothing buffer": 1})
print(tracker.get_tool_descriptions())
tracker.start_tracking()
for _ in range(5):
    handles, stamps, frames, poses, errors = tracker.get_frame()
    print([(h, int(f), None if np.isnan(p[0, 3]) else p[:3, 3].round(2), e) for h, f, p, e in zip(handles, frames, poses, errors)])
tracker.stop_tracking()
tracker.close()
