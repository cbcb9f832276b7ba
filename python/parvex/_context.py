"""The library's context: configuration, tuning, runs and their results."""

from __future__ import annotations

import enum
import math
import threading
from typing import TYPE_CHECKING, Any, Dict, NamedTuple, Optional, Tuple

import numpy as np

from . import _parvex
from .calibration import Calibration, library_projections

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray


class RangeState(enum.IntEnum):
    """The depth-range state of a run (``s3d_range_state_t``)."""

    NO_HISTORY = 0  #: no estimate yet, or none has entered the comfort limit since the start
    EXCEEDED = 1    #: no data, or the range rose above 1.1 x the comfort limit
    WITHIN = 2      #: the range is within the limit; shift and range are low-pass filtered


_STATES = tuple(RangeState)


class Result(NamedTuple):
    """What one run returns."""

    state: RangeState  #: the depth-range state
    shift_px: float    #: the convergence shift, pixels (single-precision value)
    depth_ratio: float #: range / comfort limit while WITHIN, else -1.0


class Estimate(NamedTuple):
    """The estimate a context holds (after its last completed run)."""

    state: RangeState
    shift_px: float
    depth_ratio: float
    range_px: float          #: the filtered depth range, pixels
    comfort_limit_px: float  #: the comfort limit, pixels


class Window(NamedTuple):
    """A rectangle of pixels."""

    x: int
    y: int
    width: int
    height: int


def _u32(name: str, value: Any) -> int:
    v = int(value)
    if v != value or not 0 <= v <= 0xFFFFFFFF:
        raise ValueError(f"{name} must be a whole number 0 .. 4294967295, not {value!r}")
    return v


def _projection(name: str, value: "ArrayLike") -> "NDArray[np.float32]":
    p = np.ascontiguousarray(value, dtype=np.float32)
    if p.size != 12 or p.shape not in ((3, 4), (12,)):
        raise ValueError(f"{name} must be a 3 x 4 projection matrix (or its 12 values row by row), "
                         f"not shape {p.shape}")
    return p.reshape(12)


class Context:
    """One analysis context of the library: a frame size, a calibration, the
    tuning, and the estimate that runs carry from frame to frame.

    Configure it (here or with :meth:`configure`), optionally tune it, then
    call :meth:`run` once per stereo pair. As a context manager it is closed
    on leaving the block::

        with parvex.Context(1920, 1080, calibration=cal) as ctx:
            for left, right in pairs:
                result = ctx.run(left, right)

    Without a calibration or projections the pair is taken as rectified.
    The arguments after the size are those of :meth:`configure`.

    Threads: :meth:`run` releases the GIL, so :meth:`abort` may stop it from
    another thread; other calls on one context should come from one thread
    at a time (a call that meets a run in progress raises
    :class:`~parvex.InvalidStateError`). Distinct contexts are independent.
    """

    def __init__(self, width: Optional[int] = None, height: Optional[int] = None,
                 left_projection: "Optional[ArrayLike]" = None, right_projection: "Optional[ArrayLike]" = None,
                 **configuration: Any) -> None:
        self._native = _parvex.Context()
        if width is not None or height is not None:
            if width is None or height is None:
                raise ValueError("give both width and height, or neither")
            self.configure(width, height, left_projection, right_projection, **configuration)
        elif configuration or left_projection is not None or right_projection is not None:
            raise ValueError("configuration settings need the frame size (width, height)")

    # ---- life cycle ----

    def __enter__(self) -> "Context":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        """Releases the context (``s3d_destroy``). Views of its buffers that
        are still alive keep them until they go. Closing twice does nothing."""
        self._native.close()

    @property
    def closed(self) -> bool:
        return self._native.closed

    @property
    def configured(self) -> bool:
        """True once configured (and not released or closed since)."""
        return self._native.configured

    def configure(self, width: int, height: int, left_projection: "Optional[ArrayLike]" = None,
                  right_projection: "Optional[ArrayLike]" = None, *, calibration: Optional[Calibration] = None,
                  full_height: bool = True, search_neg: Optional[int] = None, search_pos: Optional[int] = None,
                  display_angle_of_view: Optional[int] = None, display_distance: Optional[float] = None,
                  acceptable_angular_disparity: Optional[float] = None,
                  convergence_lpf_weight: Optional[float] = None, adjust_3d_effect: Optional[float] = None,
                  window: Optional[Tuple[int, int, int, int]] = None) -> None:
        """Configures the context (``s3d_config``) for frames of ``width`` x
        ``height`` and a calibration, then applies the tuning given.

        Args:
            left_projection, right_projection: the cameras' 3 x 4 projection
                matrices (converted to single precision), or
            calibration: a :class:`~parvex.Calibration` (from
                :func:`~parvex.load_calibration`), turned into the projections
                the tool would give; neither: the pair is taken as rectified.
            full_height: False analyses at half height (vertical subsampling).
            search_neg, search_pos: the search extents in pixels (the library's
                defaults, 30 and 0, when not given); they have no setter and
                hold until the next configuration.
            display_angle_of_view ... adjust_3d_effect: tuning, as the
                properties of the same names.
            window: the analysis window (x, y, width, height) in frame pixels.

        Configuration reloads the library's default tuning (every earlier
        setting is gone) and keeps the estimate's filter memory, but restarts
        the depth-range state. Raises ValueError for malformed arguments,
        :class:`~parvex.InvalidParamError` for what the library refuses (a
        size or extents it cannot work with) and BufferError while views of
        the buffers it replaces are alive.
        """
        width, height = _u32("width", width), _u32("height", height)
        given = left_projection is not None or right_projection is not None
        if given and calibration is not None:
            raise ValueError("give projections or a calibration, not both")
        if given:
            if left_projection is None or right_projection is None:
                raise ValueError("give both projections")
            left, right = _projection("left_projection", left_projection), \
                _projection("right_projection", right_projection)
        else:
            if calibration is not None:
                calibration.check_image_size(width, height)
            lp, rp = library_projections(calibration, width, height, full_height)
            left, right = lp.reshape(12), rp.reshape(12)
        extents = []
        for name, v in (("search_neg", search_neg), ("search_pos", search_pos)):
            if v is None:
                extents.append(-1)
            else:
                iv = int(v)
                if iv != v or not 0 <= iv <= 0xFFFF:
                    raise ValueError(f"{name} must be a whole number of pixels 0 .. 65535, not {v!r}")
                extents.append(iv)
        self._native.configure(width, height, bool(full_height), left, right, extents[0], extents[1])
        if display_angle_of_view is not None:
            self.display_angle_of_view = display_angle_of_view
        if display_distance is not None:
            self.display_distance = display_distance
        if acceptable_angular_disparity is not None:
            self.acceptable_angular_disparity = acceptable_angular_disparity
        if convergence_lpf_weight is not None:
            self.convergence_lpf_weight = convergence_lpf_weight
        if adjust_3d_effect is not None:
            self.adjust_3d_effect = adjust_3d_effect
        if window is not None:
            self.set_analysis_window(*window)

    def release_buffers(self) -> None:
        """Releases the working buffers (``s3d_free_internal_buffers``); the
        context must be configured again before its next run."""
        self._native.release_buffers()

    # ---- tuning (configured contexts) ----

    def _setting(self, name: str) -> Any:
        return self._native.settings()[name]

    @property
    def display_angle_of_view(self) -> int:
        """The display's angle of view, whole degrees (default 30)."""
        return int(self._setting("display_angle_of_view"))

    @display_angle_of_view.setter
    def display_angle_of_view(self, degrees: int) -> None:
        self._native.set_display_angle_of_view(_u32("display_angle_of_view", degrees))

    @property
    def display_distance(self) -> float:
        """The viewing distance; stored only (default 2.0)."""
        return float(self._setting("display_distance"))

    @display_distance.setter
    def display_distance(self, distance: float) -> None:
        self._native.set_display_distance(float(distance))

    @property
    def acceptable_angular_disparity(self) -> float:
        """The comfortable angular disparity, degrees (default 2.0)."""
        return float(self._setting("acceptable_angular_disparity"))

    @acceptable_angular_disparity.setter
    def acceptable_angular_disparity(self, degrees: float) -> None:
        self._native.set_acceptable_angular_disparity(float(degrees))

    @property
    def convergence_lpf_weight(self) -> float:
        """The weight of the previous value in the low-pass filter (default 0.9375)."""
        return float(self._setting("convergence_lpf_weight"))

    @convergence_lpf_weight.setter
    def convergence_lpf_weight(self, weight: float) -> None:
        self._native.set_convergence_lpf_weight(float(weight))

    @property
    def adjust_3d_effect(self) -> float:
        """Where zero disparity lies in the kept range, 0 lowest .. 1 highest (default 0.5)."""
        return float(self._setting("adjust_3d_effect"))

    @adjust_3d_effect.setter
    def adjust_3d_effect(self, effect: float) -> None:
        self._native.adjust_3d_effect(float(effect))

    def set_analysis_window(self, x: int, y: int, width: int, height: int) -> None:
        """Sets the analysis window in frame pixels (``s3d_set_active_analysis_window``);
        :attr:`analysis_window` gives it back in analysis pixels."""
        self._native.set_window(_u32("x", x), _u32("y", y), _u32("width", width), _u32("height", height))

    @property
    def analysis_window(self) -> Window:
        """The analysis window in analysis pixels (rows halved at half height)."""
        return Window(*self._setting("window"))

    def reset_history(self) -> None:
        """Restarts the depth-range hysteresis (``s3d_reset_history``)."""
        self._native.reset_history()

    @property
    def search_range(self) -> Tuple[int, int]:
        """The search extents (below zero, from zero upward), pixels."""
        s = self._native.settings()
        return s["search_range_neg"], s["search_range_pos"]

    @property
    def frame_size(self) -> Tuple[int, int]:
        """(width, height) of the frames the context takes."""
        s = self._native.settings()
        return s["input_width"], s["input_height"]

    @property
    def analysis_size(self) -> Tuple[int, int]:
        """(width, height) of the analysis planes."""
        s = self._native.settings()
        return s["analysis_width"], s["analysis_height"]

    # ---- runs ----

    def run(self, left: "ArrayLike", right: "ArrayLike") -> Result:
        """Analyses one stereo pair (``s3d_run_convergence``).

        ``left`` and ``right`` are 2-D uint8 arrays (8-bit luma) of the
        configured size, rows by columns. Any array whose pixels lie next to
        one another in each row is read where it is, whatever its row stride
        (the halves of a side-by-side frame, ``frame[:, :w]`` and
        ``frame[:, w:]``, or an OpenCV image); others (a channel of a colour
        image, a flipped view) are copied first. The GIL is released while the
        library works.

        Raises ValueError for another dtype, shape or size,
        :class:`~parvex.AbortedError` when :meth:`abort` stopped it (the
        results are then as before), :class:`~parvex.InvalidStateError` when
        the context is not configured.
        """
        state, shift, ratio = self._native.run(left, right)
        return Result(_STATES[state], shift, ratio)

    def abort(self) -> bool:
        """Asks a run in progress (on another thread) to stop at its next
        checkpoint (``s3d_abort``); does not wait. True when a run was in
        progress, False when none was (the run may just have ended)."""
        return self._native.abort()

    # ---- what the last run left ----

    @property
    def estimate(self) -> Estimate:
        """The estimate after the last completed run (an aborted run leaves it)."""
        state, shift, ratio, range_px, limit = self._native.estimate()
        return Estimate(_STATES[state], shift, ratio, range_px, limit)

    @property
    def histogram(self) -> "NDArray[np.uint16]":
        """The disparity histogram the last run left, trimmed by 5 % at each
        end (uint16, read-only view of the context's buffer: it changes with
        every run; copy what you keep). Bin ``i`` holds disparity
        ``i / 8 - search_range[0]`` pixels."""
        return self._native.histogram()

    @property
    def kept_range(self) -> Optional[Tuple[float, float]]:
        """The lowest and highest disparity the trimmed histogram keeps,
        pixels; None when the run collected nothing."""
        kept = self._native.kept_range()
        if kept is None:
            return None
        return kept[0] / 8, kept[1] / 8

    @property
    def key_points(self) -> int:
        """How many key points the last run found in the left view."""
        return self._native.key_points()

    @property
    def key_point_map(self) -> "NDArray[np.uint8]":
        """The last run's key points (non-zero bytes), analysis size; read-only view."""
        return self._native.plane("key_point_map")

    @property
    def left_analysis(self) -> "NDArray[np.uint8]":
        """The left analysis plane of the last run; read-only view."""
        return self._native.plane("left_analysis")

    @property
    def right_rectified(self) -> "NDArray[np.uint8]":
        """The right analysis plane of the last run, rectified; read-only view."""
        return self._native.plane("right_rectified")

    def __repr__(self) -> str:
        if self.closed:
            return "<parvex.Context closed>"
        if not self.configured:
            return "<parvex.Context not configured>"
        w, h = self.frame_size
        return f"<parvex.Context {w} x {h}>"


def split_frame(frame: "ArrayLike", layout: str = "sbs") -> Tuple["NDArray[Any]", "NDArray[Any]"]:
    """The two views of a frame that holds both, as views (no copy):
    ``"sbs"`` side by side (left view on the left), ``"tb"`` top-bottom
    (left view on top). A frame of three channels must be made luma first
    (``cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)``)."""
    a = np.asarray(frame)
    if a.ndim != 2:
        raise ValueError(f"a frame must be a 2-D (luma) array, not shape {a.shape}")
    if layout == "sbs":
        if a.shape[1] % 2:
            raise ValueError(f"a side-by-side frame needs an even width, not {a.shape[1]}")
        half = a.shape[1] // 2
        return a[:, :half], a[:, half:]
    if layout == "tb":
        if a.shape[0] % 2:
            raise ValueError(f"a top-bottom frame needs an even height, not {a.shape[0]}")
        half = a.shape[0] // 2
        return a[:half], a[half:]
    raise ValueError(f'layout must be "sbs" or "tb", not {layout!r}')


def luma(image: "ArrayLike", order: str = "bgr") -> "NDArray[np.uint8]":
    """The 8-bit luma plane of a colour image (rows x columns x 3 or 4 uint8,
    any strides; a fourth channel is ignored), with the BT.601 weights and
    the rounding of the parvex tool's readers, so that a picture gives the
    planes the tool analyses: ``(19595 R + 38470 G + 7471 B + 32768) >> 16``.
    ``order`` is the channels' order: ``"bgr"`` (OpenCV's) or ``"rgb"``. A
    plane that is already luma (2-D) is returned as a packed copy."""
    if order not in ("bgr", "rgb"):
        raise ValueError(f'order must be "bgr" or "rgb", not {order!r}')
    return _parvex.luma(image, 2 if order == "bgr" else 0, 0 if order == "bgr" else 2)


def default_params() -> Dict[str, Any]:
    """The library's defaults (``s3d_default_params``) that every configuration copies."""
    return dict(_parvex.default_params())
