#!/usr/bin/env python3
"""Measures stereo takes with the parvex library, frame by frame.

One take (a video file whose frames hold both views, side by side unless
--layout tb), with a plot of the shift and the kept depth range over time
and a CSV line per frame (a take whose kept range reaches a search limit is
warned of: widen --search then):

    python3 takes.py take.mp4 --calib rig/calibration.json --plot take.png --csv take.csv

A folder of takes spread over processes, one summary row per take (CSV on
standard output):

    python3 takes.py --takes footage/ --jobs 8 > summary.csv
    python3 takes.py --takes footage/ --dask > summary.csv      # with Debian's python3-dask

Needs Debian's python3-opencv and python3-matplotlib (for --plot).
"""

from __future__ import annotations

import argparse
import csv
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple

import cv2
import numpy as np

import parvex

VIDEO_SUFFIXES = {".mp4", ".mov", ".mkv", ".avi", ".webm", ".m4v"}


def frames(path: str, layout: str) -> Iterator[Tuple[np.ndarray, np.ndarray]]:
    """The (left, right) luma views of every frame: views into the frame, no copies."""
    video = cv2.VideoCapture(path)
    if not video.isOpened():
        raise OSError(f"{path}: cannot open as a video")
    try:
        while True:
            ok, frame = video.read()
            if not ok:
                return
            # The tool's luma weights and rounding (cv2.cvtColor is faster and
            # differs from them by a level here and there).
            luma = frame if frame.ndim == 2 else parvex.luma(frame)
            yield parvex.split_frame(luma, layout)
    finally:
        video.release()


def at_limit(kept: Optional[Tuple[float, float]], search: Tuple[int, int]) -> bool:
    """Whether the kept range reaches within a pixel of a search limit.

    The library matches at the disparities -NEG .. POS - 1 and trims 5 % of
    the matches from each end of its histogram, so a kept end that still lies
    at a limit means more than that share piled there: the scene goes on
    beyond the search, and the range and the shift are not the scene's."""
    if kept is None:
        return False
    neg, pos = search
    return kept[0] - (-neg) <= 1 or (pos - 1) - kept[1] <= 1


def limit_warning(path: str, rows: List[Dict[str, object]]) -> Optional[str]:
    """One line for a take whose kept range reached a search limit, else None."""
    hits = [r for r in rows if r["at_limit"]]
    if not hits:
        return None
    first = hits[0]
    return (f"{path}: in {len(hits)} of {len(rows)} frames (first {first['frame']}) the kept range reaches the search "
            f"limits (-{first['search_neg_px']} .. +{first['search_pos_px']} px): the scene lies beyond them and the shift is not the "
            f"scene's; widen --search NEG POS (the parvex tool chooses the extents from the take itself)")


def measure(path: str, layout: str = "sbs", calib: Optional[List[str]] = None,
            search: Optional[Tuple[int, int]] = None) -> List[Dict[str, object]]:
    """One row per frame: the library's results and what the run kept."""
    calibration = parvex.load_calibration(*calib) if calib else None
    lens = calibration.lens_correction() if calibration is not None else None
    rows: List[Dict[str, object]] = []
    ctx: Optional[parvex.Context] = None
    try:
        for number, (left, right) in enumerate(frames(path, layout), start=1):
            if ctx is None:
                height, width = left.shape
                ctx = parvex.Context(width, height, calibration=calibration,
                                     search_neg=search[0] if search else None,
                                     search_pos=search[1] if search else None)
            if lens is not None and lens.active:
                left, right = lens(left, right)
            result = ctx.run(left, right)
            kept = ctx.kept_range
            rows.append({"frame": number, "state": result.state.name, "shift_px": result.shift_px,
                         "depth_ratio": result.depth_ratio, "range_px": ctx.estimate.range_px if kept else None,
                         "kept_min_px": kept[0] if kept else None, "kept_max_px": kept[1] if kept else None,
                         "key_points": ctx.key_points, "search_neg_px": ctx.search_range[0],
                         "search_pos_px": ctx.search_range[1], "at_limit": at_limit(kept, ctx.search_range)})
    finally:
        if ctx is not None:
            ctx.close()
    return rows


def plot(rows: List[Dict[str, object]], title: str, out: Optional[str]) -> None:
    import matplotlib
    if out:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    frame = np.array([r["frame"] for r in rows])
    nan = float("nan")
    shift = np.array([r["shift_px"] for r in rows], dtype=float)
    low = np.array([nan if r["kept_min_px"] is None else r["kept_min_px"] for r in rows], dtype=float)
    high = np.array([nan if r["kept_max_px"] is None else r["kept_max_px"] for r in rows], dtype=float)
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(10, 6))
    top.plot(frame, shift, color="C1")
    top.set_ylabel("shift (px)")
    top.set_title(title)
    bottom.fill_between(frame, low, high, step="mid", alpha=0.3, label="kept disparity range")
    bottom.plot(frame, -shift, color="C1", label="target (brought to zero by the shift)")
    bottom.set_xlabel("frame")
    bottom.set_ylabel("disparity (px)")
    bottom.legend(loc="best")
    for ax in (top, bottom):
        ax.grid(True, alpha=0.3)
    fig.tight_layout()
    if out:
        fig.savefig(out, dpi=100)
    else:
        plt.show()
    plt.close(fig)


def summary(path: str, layout: str, calib: Optional[List[str]], search: Optional[Tuple[int, int]]) -> Dict[str, object]:
    """One take's summary row (an error becomes the row's `error`)."""
    started = time.perf_counter()
    row: Dict[str, object] = {"take": path, "frames": 0, "seconds": 0.0, "shift_min_px": None, "shift_mean_px": None,
                              "shift_max_px": None, "kept_min_px": None, "kept_max_px": None, "within": 0,
                              "exceeded": 0, "no_history": 0, "at_limit": 0, "error": ""}
    try:
        rows = measure(path, layout, calib, search)
    except (OSError, ValueError, parvex.Error) as e:
        row["error"] = str(e)
        return row
    row["seconds"] = round(time.perf_counter() - started, 3)
    row["frames"] = len(rows)
    if rows:
        shifts = [float(r["shift_px"]) for r in rows]
        row.update(shift_min_px=min(shifts), shift_mean_px=round(sum(shifts) / len(shifts), 4), shift_max_px=max(shifts))
        lows = [r["kept_min_px"] for r in rows if r["kept_min_px"] is not None]
        highs = [r["kept_max_px"] for r in rows if r["kept_max_px"] is not None]
        row.update(kept_min_px=min(lows) if lows else None, kept_max_px=max(highs) if highs else None)
        for state in ("WITHIN", "EXCEEDED", "NO_HISTORY"):
            row[state.lower()] = sum(r["state"] == state for r in rows)
        row["at_limit"] = sum(bool(r["at_limit"]) for r in rows)
    return row


def write_csv(rows: List[Dict[str, object]], out) -> None:
    if not rows:
        return
    writer = csv.DictWriter(out, fieldnames=list(rows[0]))
    writer.writeheader()
    writer.writerows(rows)


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("video", nargs="?", help="one take: a video whose frames hold both views")
    p.add_argument("--takes", metavar="FOLDER", help="every video in FOLDER, one summary row per take")
    p.add_argument("--layout", choices=("sbs", "tb"), default="sbs", help="side by side (default) or top-bottom")
    p.add_argument("--calib", action="append", metavar="FILE", help="calibration file(s), as the parvex tool reads them")
    p.add_argument("--search", nargs=2, type=int, metavar=("NEG", "POS"), help="search extents, pixels (default 30 0)")
    p.add_argument("--plot", metavar="FILE.png", help="write the plot (default: show it)")
    p.add_argument("--no-plot", action="store_true", help="no plot")
    p.add_argument("--csv", metavar="FILE", help="one take: write a CSV line per frame")
    p.add_argument("--jobs", type=int, default=os.cpu_count(), help="processes for --takes (default: one per core)")
    p.add_argument("--dask", action="store_true", help="spread --takes with dask's process scheduler")
    a = p.parse_args(argv)
    search = tuple(a.search) if a.search else None

    if a.takes:
        takes = sorted(str(f) for f in Path(a.takes).iterdir() if f.suffix.lower() in VIDEO_SUFFIXES)
        if not takes:
            p.error(f"no video files in {a.takes}")
        if a.dask:
            import dask
            rows = list(dask.compute(*[dask.delayed(summary)(t, a.layout, a.calib, search) for t in takes],
                                     scheduler="processes", num_workers=a.jobs))
        else:
            with ProcessPoolExecutor(max_workers=a.jobs) as pool:
                rows = list(pool.map(summary, takes, [a.layout] * len(takes), [a.calib] * len(takes),
                                     [search] * len(takes)))
        write_csv(rows, sys.stdout)
        return 1 if any(r["error"] for r in rows) else 0

    if not a.video:
        p.error("give a video, or --takes FOLDER")
    try:
        rows = measure(a.video, a.layout, a.calib, search)
    except (OSError, ValueError, parvex.Error) as e:
        print(f"{Path(sys.argv[0]).name}: {e}", file=sys.stderr)
        return 1
    if not rows:
        print(f"{a.video}: no frame", file=sys.stderr)
        return 1
    if a.csv:
        with open(a.csv, "w", newline="") as f:
            write_csv(rows, f)
    warning = limit_warning(a.video, rows)
    if warning:
        print(f"{Path(sys.argv[0]).name}: warning: {warning}", file=sys.stderr)
    last = rows[-1]
    print(f"{a.video}: {len(rows)} frames; last: {last['state']}, shift {last['shift_px']:.3f} px, "
          f"kept {last['kept_min_px']} .. {last['kept_max_px']} px")
    if not a.no_plot:
        plot(rows, Path(a.video).name, a.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
