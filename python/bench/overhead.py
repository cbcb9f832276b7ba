#!/usr/bin/env python3
"""The Python call overhead per frame: `Context.run` against the library's
own `s3d_run_convergence` on the same frames, in the same process.

    PYTHONPATH=build/python python3 python/bench/overhead.py [PAIR_L.png ...]

Each real pair (default: the rectified pairs in ../shared/data/real) is
scaled to 1920 x 1080 luma and given as the two halves of one side-by-side
frame, as a video would give it. Frame by frame, the same pair runs on two
contexts in turn: one through the package, one through the C interface
called with ctypes (whose own cost per call, measured on a call the library
refuses at once, is taken off), in alternating order. The table gives
medians per frame. The differences at 1080p are within the noise of two
contexts' caches, so the fixed cost of a call is also measured alone, on
frames of 64 x 32 where the library's run takes microseconds.
"""

from __future__ import annotations

import ctypes
import statistics
import sys
import time
from pathlib import Path

import cv2
import numpy as np

import parvex

W, H, FRAMES = 1920, 1080, 400


class Config(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("full_height", ctypes.c_uint32),
                ("left", ctypes.POINTER(ctypes.c_float)), ("right", ctypes.POINTER(ctypes.c_float))]


def library():
    # The module has loaded the library already: by its SONAME, the loader
    # gives that same one (from the build tree or from beside the module).
    lib = ctypes.CDLL("libparvex.so.1")
    lib.s3d_run_convergence.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p,
                                        ctypes.c_uint32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    lib.s3d_run_convergence.restype = ctypes.c_uint32
    lib.s3d_abort.argtypes = [ctypes.c_void_p]
    lib.s3d_create.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    lib.s3d_config.argtypes = [ctypes.c_void_p, ctypes.POINTER(Config)]
    lib.s3d_destroy.argtypes = [ctypes.c_void_p]
    return lib


def load(path_left: Path):
    views = []
    for p in (path_left, Path(str(path_left).replace("_L.", "_R."))):
        grey = cv2.cvtColor(cv2.imread(str(p)), cv2.COLOR_BGR2GRAY)
        views.append(cv2.resize(grey, (W, H), interpolation=cv2.INTER_CUBIC))
    return np.hstack(views)


def measure(lib, sbs, width, height, ctypes_ns, frames):
    """Medians per frame (ns) of the library's run and of Context.run."""
    left, right = parvex.split_frame(sbs)
    lp, rp = (np.ascontiguousarray(p, dtype=np.float32).ravel() for p in parvex.library_projections(None, width, height))
    raw = ctypes.c_void_p()
    assert lib.s3d_create(ctypes.byref(raw)) == 0
    config = Config(width, height, 1, lp.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                    rp.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))
    assert lib.s3d_config(raw, ctypes.byref(config)) == 0
    lptr, rptr, stride = left.ctypes.data, right.ctypes.data, left.strides[0]
    state, shift, ratio = ctypes.c_uint32(), ctypes.c_float(), ctypes.c_float()
    c_ns, py_ns = [], []
    with parvex.Context(width, height) as ctx:
        for frame in range(frames):
            for first in ((0, 1) if frame % 2 else (1, 0)):
                start = time.perf_counter_ns()
                if first:
                    status = lib.s3d_run_convergence(raw, lptr, stride, rptr, stride, ctypes.byref(state),
                                                     ctypes.byref(shift), ctypes.byref(ratio))
                    took = time.perf_counter_ns() - start - ctypes_ns
                    assert status == 0
                    if frame >= 10:
                        c_ns.append(took)
                else:
                    result = ctx.run(left, right)
                    took = time.perf_counter_ns() - start
                    if frame >= 10:
                        py_ns.append(took)
            assert (result.state, result.shift_px) == (state.value, shift.value)
    lib.s3d_destroy(raw)
    return statistics.median(c_ns), statistics.median(py_ns)


def main() -> int:
    pairs = [Path(p) for p in sys.argv[1:]]
    if not pairs:
        pairs = sorted((Path(__file__).resolve().parents[2].parent / "shared" / "data" / "real").glob("*_L.png"))
    lib = library()
    # ctypes' own cost of this call, with arguments of the same kinds: one
    # the library refuses at once (no context).
    state, shift, ratio = ctypes.c_uint32(), ctypes.c_float(), ctypes.c_float()
    plane = np.zeros((2, 2), dtype=np.uint8)
    pixels = plane.ctypes.data
    costs = []
    for _ in range(20000):
        start = time.perf_counter_ns()
        lib.s3d_run_convergence(None, pixels, 2, pixels, 2, ctypes.byref(state),
                                ctypes.byref(shift), ctypes.byref(ratio))
        costs.append(time.perf_counter_ns() - start)
    ctypes_ns = statistics.median(costs)
    print(f"ctypes call cost taken off: {ctypes_ns / 1e3:.2f} us")
    print(f"{'pair':<12} {'library ms':>10} {'Context.run ms':>15} {'overhead us':>12} {'share':>8}")
    small = np.random.default_rng(1).integers(0, 256, (32, 128), dtype=np.uint8)
    c, py = measure(lib, small, 64, 32, ctypes_ns, 20000)
    print(f"{'64 x 32':<12} {c / 1e6:>10.4f} {py / 1e6:>15.4f} {(py - c) / 1e3:>12.2f} {'':>8}")
    for path in pairs:
        c, py = measure(lib, load(path), W, H, ctypes_ns, FRAMES)
        name = path.name.replace("_L.png", "")
        print(f"{name:<12} {c / 1e6:>10.3f} {py / 1e6:>15.3f} {(py - c) / 1e3:>12.1f} {(py - c) / c:>8.2%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
