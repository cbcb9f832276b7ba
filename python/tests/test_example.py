"""The example script, as a user runs it: one take with its plot and CSV, and
a folder of takes over processes with one summary row per take."""

from __future__ import annotations

import csv
import io
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import scene, shared_data

cv2 = pytest.importorskip("cv2")
pytest.importorskip("matplotlib")

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "takes.py"


def takes(*args):
    return subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True, text=True, timeout=300)


def write_take(path: Path, frames: int, seed: int) -> None:
    out = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 25, (640, 240), False)
    assert out.isOpened()
    for i in range(frames):
        left, right = scene(320, 240, seed=seed, background=-4 - i % 3, near=-16 - i)
        out.write(np.hstack([left, right]))
    out.release()


def test_one_take_gives_a_plot_and_a_row_per_frame(tmp_path):
    write_take(tmp_path / "take.avi", 6, seed=1)
    done = takes(str(tmp_path / "take.avi"), "--plot", str(tmp_path / "take.png"), "--csv", str(tmp_path / "take.csv"))
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "take.png").stat().st_size > 1000
    rows = list(csv.DictReader(open(tmp_path / "take.csv")))
    assert [r["frame"] for r in rows] == ["1", "2", "3", "4", "5", "6"]
    assert all(r["state"] in ("WITHIN", "EXCEEDED", "NO_HISTORY") and r["kept_min_px"] for r in rows)
    assert "6 frames" in done.stdout


def write_real_take(path: Path, frames: int) -> bool:
    """A still take of the real Teddy pair (disparities -45 .. -15 px), if the
    real pairs are there."""
    data = shared_data()
    if data is None:
        return False
    left, right = (cv2.imread(str(data / f"teddy_{v}.png"), cv2.IMREAD_GRAYSCALE) for v in "LR")
    out = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 25, (2 * left.shape[1], left.shape[0]), False)
    assert out.isOpened()
    for _ in range(frames):
        out.write(np.hstack([left, right]))
    out.release()
    return True


@pytest.mark.parametrize("real,search,warned", [
    (True, [], True),                     # its near part beyond the library's -30 px
    (True, ["--search", "60", "0"], False),
    (False, [], False),                   # a scene within -30 .. 0
], ids=["beyond-default", "widened", "within"])
def test_a_take_beyond_the_search_is_warned_of(tmp_path, real, search, warned):
    # The library keeps what it could match: matches piled at a search limit
    # give a range cut there and a shift that looks sound.
    take = tmp_path / "take.avi"
    if real:
        if not write_real_take(take, 3):
            pytest.skip("the real pairs (../shared/data/real) are not there")
    else:
        write_take(take, 3, seed=5)
    done = takes(str(take), "--no-plot", "--csv", str(tmp_path / "take.csv"), *search)
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(open(tmp_path / "take.csv")))
    assert [r["at_limit"] for r in rows] == [str(warned)] * 3
    if warned:
        assert done.stderr == ("takes.py: warning: " + str(take) + ": in 3 of 3 frames (first 1) the kept range "
                               "reaches the search limits (-30 .. +0 px): the scene lies beyond them and the shift "
                               "is not the scene's; widen --search NEG POS (the parvex tool chooses the extents "
                               "from the take itself)\n")
    else:
        assert done.stderr == ""


@pytest.mark.parametrize("calibration,says", [
    ({"P1": [[400, 0, 160, 0], [0, 400, 120, 0], [0, 0, 1, 0]], "P2": [[400, 0, 160, -24000], [0, 400, 120, 0],
                                                                       [0, 0, 1, 0]], "image_size": [640, 480]},
     'field "image_size": calibrated for 640 x 480, frames are 320 x 240'),
    (None, "No such file"),
], ids=["another-size", "missing"])
def test_a_calibration_that_does_not_serve_is_one_line_and_exit_1(tmp_path, calibration, says):
    write_take(tmp_path / "take.avi", 2, seed=4)
    cal = tmp_path / "cal.json"
    if calibration is not None:
        import json
        cal.write_text(json.dumps(calibration))
    done = takes(str(tmp_path / "take.avi"), "--calib", str(cal), "--no-plot")
    assert done.returncode == 1
    assert done.stderr.startswith("takes.py: ") and says in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("spread", [["--jobs", "2"], ["--dask", "--jobs", "2"]], ids=["processes", "dask"])
def test_a_folder_of_takes_gives_a_summary_row_per_take(tmp_path, spread):
    if "--dask" in spread:
        pytest.importorskip("dask")
    write_take(tmp_path / "a.avi", 4, seed=2)
    write_take(tmp_path / "b.avi", 3, seed=3)
    (tmp_path / "c.mp4").write_bytes(b"not a video")
    done = takes("--takes", str(tmp_path), *spread)
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert [(Path(r["take"]).name, r["frames"]) for r in rows] == [("a.avi", "4"), ("b.avi", "3"), ("c.mp4", "0")]
    assert rows[0]["error"] == rows[1]["error"] == "" and "cannot open" in rows[2]["error"]
    assert int(rows[0]["within"]) + int(rows[0]["exceeded"]) + int(rows[0]["no_history"]) == 4
    assert rows[0]["at_limit"] == "0"
    assert done.returncode == 1  # a take failed
