"""parvex: stereo convergence analysis on numpy arrays.

The library measures, for each stereo pair (two 8-bit luma planes), the
convergence shift, whether the depth range fits a viewing-comfort limit and
the depth ratio, smoothed over frames::

    import parvex

    with parvex.Context(1920, 1080) as ctx:          # a rectified pair
        for left, right in pairs:                    # 2-D uint8 arrays
            r = ctx.run(left, right)
            print(r.state.name, r.shift_px, r.depth_ratio, ctx.kept_range)

A calibration from the ``parvex`` tool's files::

    cal = parvex.load_calibration("rig/calibration.json")
    ctx = parvex.Context(1920, 1080, calibration=cal)

The library's log lines go to the ``logging`` logger "parvex" (DEBUG).
"""

from . import _log, _parvex
from ._context import Context, Estimate, RangeState, Result, Window, default_params, luma, split_frame
from .calibration import (Calibration, CalibrationError, Cameras, LensCorrection, library_projections,
                          load_calibration)
from .errors import (AbortedError, Error, GeneralError, InvalidParamError, InvalidStateError, NoMemoryError,
                     NotRunningError, Status)

_parvex.set_log_sink(_log._emit)


def library_version() -> "tuple[float, float]":
    """The library's version and interface version (``s3d_get_version``), as
    single-precision values (1.2 is 1.2000000476837158)."""
    return _parvex.version()


def _version_text() -> str:
    version, _ = _parvex.version()
    # The library reports its version as a float: its shortest text.
    import numpy as np

    return str(np.float32(version))


#: The library's version ("1.2"), from the library itself.
__version__ = _version_text()

#: True when the library's log lines reach the "parvex" logger (a library
#: built to log to standard error cannot be heard).
LOG_ROUTED: bool = _parvex.log_routed

__all__ = [
    "AbortedError", "Calibration", "CalibrationError", "Cameras", "Context", "Error", "Estimate", "GeneralError",
    "InvalidParamError", "InvalidStateError", "LensCorrection", "LOG_ROUTED", "NoMemoryError", "NotRunningError",
    "RangeState", "Result", "Status", "Window", "default_params", "library_projections", "library_version",
    "load_calibration", "luma", "split_frame", "__version__",
]
