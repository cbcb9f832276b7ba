"""The context from Python: configuration and tuning, runs on arrays of any
layout, bad input, views of what a run leaves, the library's log lines and
many frames without growth in memory."""

from __future__ import annotations

import gc
import logging
import math
import tracemalloc

import numpy as np
import pytest

import parvex
from conftest import scene

W, H = 320, 240


@pytest.fixture
def pair():
    return scene(W, H, seed=3)


@pytest.fixture
def ctx():
    with parvex.Context(W, H) as c:
        yield c


def outcome(ctx, left, right):
    r = ctx.run(left, right)
    return r, ctx.kept_range, ctx.key_points, ctx.histogram.tolist()


def test_version_and_defaults_come_from_the_library():
    version, api = parvex.library_version()
    assert parvex.__version__ == "1.2" and np.float32(version) == np.float32(1.2) and np.float32(api) == np.float32(1.2)
    d = parvex.default_params()
    assert d == {"search_range_neg": 30, "search_range_pos": 0, "display_angle_of_view": 30, "display_distance": 2.0,
                 "acceptable_angular_disparity": 2.0, "convergence_lpf_weight": 0.9375, "adjust_3d_effect": 0.5}


def test_configuration_tuning_and_window_reach_the_context():
    with parvex.Context(W, H, full_height=False, search_neg=40, search_pos=6, display_angle_of_view=45,
                        display_distance=3.5, acceptable_angular_disparity=1.25, convergence_lpf_weight=0.8,
                        adjust_3d_effect=0.3, window=(10, 20, 200, 100)) as c:
        assert c.frame_size == (W, H) and c.analysis_size == (W, H // 2)
        assert c.search_range == (40, 6)
        assert (c.display_angle_of_view, c.display_distance, c.acceptable_angular_disparity,
                c.convergence_lpf_weight, c.adjust_3d_effect) == (45, 3.5, 1.25, np.float32(0.8), np.float32(0.3))
        # Input rows 20 .. 119 are analysis rows 10 .. 59 at half height.
        assert c.analysis_window == parvex.Window(10, 10, 200, 50)
        assert c.histogram.shape == (46 * 8 + 1,)
        # A new configuration reloads the library's defaults.
        c.configure(W, H)
        assert (c.search_range, c.display_angle_of_view, c.adjust_3d_effect, c.analysis_window) == \
               ((30, 0), 30, 0.5, parvex.Window(0, 0, W, H))
        c.reset_history()
    # Nothing of a configuration stays in the library's defaults.
    assert parvex.default_params()["search_range_neg"] == 30


def test_a_result_is_the_libraries_with_its_state_as_an_enum(ctx, pair):
    r = ctx.run(*pair)
    assert isinstance(r, parvex.Result) and r.state is parvex.RangeState.WITHIN
    assert (r.state, r.shift_px, r.depth_ratio) == tuple(ctx.estimate)[:3]
    # The two planes at -6 and -18 px, kept after the trims.
    assert ctx.kept_range == (-18.125, -6.0)
    assert ctx.histogram.sum() > 0 and ctx.key_points > 1000
    assert ctx.key_points == np.count_nonzero(ctx.key_point_map)
    assert np.array_equal(ctx.left_analysis, pair[0])


def layouts(left):
    """The same plane in every layout an array can have (name, view)."""
    h, w = left.shape
    sbs = np.zeros((h, 2 * w), dtype=np.uint8)
    sbs[:, :w] = left
    padded = np.zeros((h, w + 13), dtype=np.uint8)
    padded[:, 5:5 + w] = left
    every_other_row = np.zeros((2 * h, w), dtype=np.uint8)
    every_other_row[::2] = left
    colour = np.zeros((h, w, 3), dtype=np.uint8)
    colour[:, :, 1] = left
    flipped = left[::-1].copy()
    transposed = np.ascontiguousarray(left.T)
    return [
        ("packed", left, False),
        ("left half of a side-by-side frame", sbs[:, :w], False),
        ("inside padded rows", padded[:, 5:5 + w], False),
        ("every other row", every_other_row[::2], False),
        ("read-only", np.frombuffer(left.tobytes(), dtype=np.uint8).reshape(h, w), False),
        ("memoryview", memoryview(left), False),
        ("fortran order", np.asfortranarray(left), True),
        ("a channel of a colour image", colour[:, :, 1], True),
        ("rows reversed", flipped[::-1], True),
        ("transposed view", transposed.T, True),
    ]


def test_every_layout_of_the_planes_gives_the_same_results(pair):
    left, right = pair
    with parvex.Context(W, H) as c:
        expected = outcome(c, left, right)
    for name, view, _ in layouts(left):
        for l, r in ((view, right), (left, dict(layouts(right)[i][:2] for i in range(10))[name])):
            with parvex.Context(W, H) as c:
                assert outcome(c, l, r) == expected, name


def test_rows_of_packed_pixels_are_read_where_they_are(ctx, pair):
    # Frames of 1920 x 1080: a copy of a view (2 MB) would show in the traced
    # allocations of the run; views of packed rows are read in place.
    left, right = scene(1920, 1080, seed=4)
    ctx.configure(1920, 1080)
    ctx.run(left, right)  # first run: lazy imports and caches
    for name, view, copied in layouts(left):
        tracemalloc.start()
        try:
            ctx.run(view, right)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert (peak >= left.size) == copied, name


BAD_PLANES = [
    ("float32", np.zeros((H, W), dtype=np.float32), ValueError, "2-D array of uint8"),
    ("int8", np.zeros((H, W), dtype=np.int8), ValueError, "2-D array of uint8"),
    ("uint16", np.zeros((H, W), dtype=np.uint16), ValueError, "2-D array of uint8"),
    ("bool", np.zeros((H, W), dtype=bool), ValueError, "2-D array of uint8"),
    ("colour", np.zeros((H, W, 3), dtype=np.uint8), ValueError, "2-D array of uint8"),
    ("flat", np.zeros(H * W, dtype=np.uint8), ValueError, "2-D array of uint8"),
    ("a list", [[0] * W] * H, ValueError, "2-D numpy array of uint8"),
    ("None", None, ValueError, "2-D numpy array of uint8"),
    ("too narrow", np.zeros((H, W - 1), dtype=np.uint8), ValueError, f"is {H} x {W - 1} (rows x columns), but"),
    ("transposed", np.zeros((W, H), dtype=np.uint8), ValueError, f"configured for {H} x {W}"),
]


@pytest.mark.parametrize("name,plane,error,message", BAD_PLANES, ids=[b[0] for b in BAD_PLANES])
def test_a_plane_of_another_kind_or_size_is_a_clear_error(ctx, pair, name, plane, error, message):
    before = outcome(ctx, *pair)
    for args, which in (((plane, pair[1]), "left"), ((pair[0], plane), "right")):
        with pytest.raises(error, match=which) as e:
            ctx.run(*args)
        assert message in str(e.value)
    # Nothing changed: the next run continues as if the bad calls were not made.
    assert outcome(ctx, *pair) == before


def test_library_refusals_raise_the_status_by_name(pair):
    cases = [
        (lambda c: c.configure(0, H), parvex.InvalidParamError, "s3d_config: S3D_ERROR_INVALID_PARAM (2)"),
        (lambda c: c.configure(70000, H), parvex.InvalidParamError, "S3D_ERROR_INVALID_PARAM"),
        (lambda c: c.configure(W, H, search_neg=0, search_pos=0), parvex.InvalidParamError, "S3D_ERROR_INVALID_PARAM"),
        (lambda c: c.configure(W, H, search_neg=4000, search_pos=100), parvex.InvalidParamError, "S3D_ERROR_INVALID_PARAM"),
        (lambda c: c.run(*pair), parvex.InvalidStateError, "s3d_run_convergence: S3D_ERROR_INVALID_STATE (4): the context is not configured"),
        (lambda c: setattr(c, "display_distance", 2.0), parvex.InvalidStateError, "s3d_set_display_distance: S3D_ERROR_INVALID_STATE"),
        (lambda c: c.histogram, parvex.InvalidStateError, "not configured"),
    ]
    for call, error, message in cases:
        with parvex.Context() as c:
            with pytest.raises(error) as e:
                call(c)
            assert str(e.value).startswith(message) or message in str(e.value)
            assert isinstance(e.value, parvex.Error) and e.value.status == error.status
            assert e.value.status.name == type(e.value).status.name
    tuning = [
        ("display_distance", math.inf), ("acceptable_angular_disparity", math.nan),
        ("convergence_lpf_weight", -math.inf), ("adjust_3d_effect", math.nan), ("display_distance", 1e39),
    ]
    with parvex.Context(W, H) as c:
        for name, value in tuning:
            before = getattr(c, name)
            with pytest.raises(parvex.InvalidParamError, match="S3D_ERROR_INVALID_PARAM"):
                setattr(c, name, value)
            assert getattr(c, name) == before
        for window in [(W - 1, 0, 2, 10), (0, 0, W + 1, H), (0xFFFFFFFF, 0, 2, 2)]:
            with pytest.raises(parvex.InvalidParamError):
                c.set_analysis_window(*window)
        assert c.analysis_window == (0, 0, W, H)
    # Exceptions keep their class and fields across processes.
    import pickle
    e = pickle.loads(pickle.dumps(parvex.AbortedError("s3d_run_convergence")))
    assert type(e) is parvex.AbortedError and str(e) == "s3d_run_convergence: S3D_ERROR_ABORTED (6)"
    assert [s.name for s in parvex.Status] == ["SUCCESS", "ERROR_GENERAL", "ERROR_INVALID_PARAM", "ERROR_NO_MEMORY",
                                              "ERROR_INVALID_STATE", "ERROR_NOT_RUNNING", "ERROR_ABORTED"]


@pytest.mark.parametrize("call,message", [
    (lambda c: c.configure(-1, H), "width must be a whole number"),
    (lambda c: c.configure(W, H, search_neg=70000), "search_neg must be a whole number of pixels 0 .. 65535"),
    (lambda c: c.configure(W, H, search_pos=2.5), "search_pos must be a whole number"),
    (lambda c: c.configure(W, H, np.eye(3), np.eye(3)), "left_projection must be a 3 x 4 projection matrix"),
    (lambda c: c.configure(W, H, np.zeros((3, 4))), "give both projections"),
    (lambda c: c.configure(W, H, np.zeros((3, 4)), np.zeros((3, 4)), calibration=parvex.Calibration()), "not both"),
    (lambda c: c.configure(W, H, calibration=parvex.Calibration(image_size=(640, 480), source="rig.json")),
     'rig.json: field "image_size": calibrated for 640 x 480, frames are 320 x 240'),
    (lambda c: setattr(c, "display_angle_of_view", -3), "display_angle_of_view must be a whole number"),
    (lambda c: c.set_analysis_window(0, 0, 10.5, 10), "width must be a whole number"),
])
def test_malformed_arguments_are_value_errors(call, message):
    with parvex.Context() as c:
        with pytest.raises(ValueError, match=message):
            call(c)
        assert not c.configured


def test_projections_given_as_matrices_configure_like_the_tools(pair):
    left, right = parvex.library_projections(None, W, H)
    with parvex.Context(W, H) as a, parvex.Context(W, H, left, right.ravel().tolist()) as b:
        assert outcome(a, *pair) == outcome(b, *pair)


def test_views_are_read_only_and_outlive_a_closed_context(pair):
    c = parvex.Context(W, H)
    c.run(*pair)
    views = [c.histogram, c.key_point_map, c.left_analysis, c.right_rectified]
    for v in views:
        assert not v.flags.writeable
        with pytest.raises(ValueError):
            v[0] = 1
    kept = [v.copy() for v in views]
    # Configuring again would release the memory the views show: refused.
    with pytest.raises(BufferError, match="4 view"):
        c.configure(W, H)
    with pytest.raises(BufferError):
        c.release_buffers()
    assert c.configured
    c.close()
    assert c.closed and not c.configured
    gc.collect()
    # The buffers stay until the last view goes.
    assert all(np.array_equal(v, k) for v, k in zip(views, kept))
    with pytest.raises(parvex.InvalidStateError, match="closed"):
        c.run(*pair)
    with pytest.raises(parvex.InvalidStateError, match="closed"):
        c.histogram
    del views
    c.close()  # twice: nothing


def test_released_buffers_need_a_new_configuration(ctx, pair):
    before = outcome(ctx, *pair)
    ctx.release_buffers()
    with pytest.raises(parvex.InvalidStateError):
        ctx.run(*pair)
    ctx.configure(W, H)
    assert outcome(ctx, *pair)[1:] == before[1:]


def test_the_librarys_log_lines_go_to_the_parvex_logger(pair, caplog, capfd):
    if not parvex.LOG_ROUTED:
        pytest.skip("the library is built to log to standard error")
    capfd.readouterr()
    with caplog.at_level(logging.DEBUG, logger="parvex"):
        with parvex.Context(W, H) as c:
            c.run(*pair)
    lines = [(r.name, r.levelno, r.getMessage(), r.android_tag, r.android_priority) for r in caplog.records]
    assert lines[0] == ("parvex", logging.DEBUG, "s3d_create: In", "lib3d", 6)
    assert lines[-1][2].startswith("After adjustment, Range: ") and lines[-1][2].endswith(
        f"Right Shift: {int(c_shift(pair) * 8)}")
    caplog.clear()
    # Below DEBUG nothing is recorded, and nothing reaches standard error.
    with caplog.at_level(logging.INFO, logger="parvex"):
        with parvex.Context(W, H) as c:
            c.run(*pair)
    assert caplog.records == []
    assert capfd.readouterr().err == ""


def c_shift(pair):
    with parvex.Context(W, H) as c:
        return c.run(*pair).shift_px


def rss_kib() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4


class LastRecord(logging.Handler):
    last = ""

    def emit(self, record):
        self.last = record.getMessage()


def test_many_frames_leave_memory_as_it_was(pair):
    left, right = pair
    sbs = np.hstack([left, right])
    views = parvex.split_frame(sbs)
    logger = logging.getLogger("parvex")
    handler = LastRecord()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    try:
        with parvex.Context(W, H) as c:
            def frames(n):
                for _ in range(n):
                    c.run(*views)
                    c.kept_range, c.key_points, c.estimate
                    c.histogram.sum()
            frames(200)
            gc.collect()
            tracemalloc.start()
            try:
                traced_before = tracemalloc.get_traced_memory()[0]
                rss_before = rss_kib()
                frames(3000)
                gc.collect()
                traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
                rss_growth = rss_kib() - rss_before
            finally:
                tracemalloc.stop()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(logging.NOTSET)
        logger.propagate = True
    # The log lines were made into records all along.
    assert handler.last.startswith("After adjustment") or not parvex.LOG_ROUTED
    # A leak of even a byte a frame would show in the traced memory; the
    # native side (context, log queue) in the resident size.
    assert traced_growth < 3000
    assert rss_growth < 1024


def test_split_frame_gives_views_of_both_layouts():
    frame = np.arange(24, dtype=np.uint8).reshape(4, 6)
    l, r = parvex.split_frame(frame)
    assert np.shares_memory(l, frame) and np.shares_memory(r, frame) and np.array_equal(np.hstack([l, r]), frame)
    t, b = parvex.split_frame(frame, "tb")
    assert np.array_equal(np.vstack([t, b]), frame)
    for bad, layout in ((frame[:, :5], "sbs"), (frame[:3], "tb"), (frame, "lr"), (np.zeros((2, 2, 3)), "sbs")):
        with pytest.raises(ValueError):
            parvex.split_frame(bad, layout)
