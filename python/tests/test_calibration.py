"""Calibration files as the tool reads them: every form gives the same
homography, and malformed files are refused naming the file and the field."""

from __future__ import annotations

import json
import os

import numpy as np
import pytest

import parvex
from parvex.calibration import MAX_CALIBRATION_BYTES

K = [[500.0, 0.0, 320.0], [0.0, 500.0, 240.0], [0.0, 0.0, 1.0]]
R = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
T = [-60.0, 0.0, 0.0]


def write(tmp, name, content):
    path = tmp / name
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    return str(path)


def test_every_form_of_one_rig_gives_one_calibration(tmp_path):
    cv2 = pytest.importorskip("cv2")
    nested = write(tmp_path, "nested.json", {"K1": K, "K2": K, "R": R, "T": T, "image_size": [640, 480]})
    flat = write(tmp_path, "flat.json", {"K1": sum(K, []), "K2": sum(K, []), "R": sum(R, []), "T": T,
                                         "image_size": [640, 480], "date": "today"})
    mat = {"type_id": "opencv-matrix", "rows": 3, "cols": 3, "dt": "d", "data": sum(K, [])}
    opencv = write(tmp_path, "opencv.json", {"M1": mat, "M2": mat, "R": R, "T": T, "image_size": [640, 480]})
    keyed = write(tmp_path, "rigs.json", {"back": {"P1": [[1, 0, 0, 0]] * 3},
                                          "front": {"K1": K, "K2": K, "R": R, "T": T, "image_size": [640, 480]}})
    files = {}
    for ext, flag in (("yml", cv2.FILE_STORAGE_WRITE), ("xml", cv2.FILE_STORAGE_WRITE)):
        intr = cv2.FileStorage(str(tmp_path / f"intrinsics.{ext}"), flag)
        intr.write("M1", np.array(K))
        intr.write("D1", np.zeros((1, 5)))
        intr.write("M2", np.array(K))
        intr.write("D2", np.zeros((1, 5)))
        intr.startWriteStruct("image_size", cv2.FileNode_SEQ | cv2.FileNode_FLOW)
        intr.write("", 640)
        intr.write("", 480)
        intr.endWriteStruct()
        intr.release()
        extr = cv2.FileStorage(str(tmp_path / f"extrinsics.{ext}"), flag)
        extr.write("R", np.array(R))
        extr.write("T", np.array(T).reshape(3, 1))
        extr.write("P1", np.zeros((3, 4)))  # a rectification's product: not used
        extr.release()
        files[ext] = [str(tmp_path / f"intrinsics.{ext}"), str(tmp_path / f"extrinsics.{ext}")]
    loaded = [parvex.load_calibration(p) for p in (nested, flat, opencv, keyed + ":front")]
    loaded += [parvex.load_calibration(*files["yml"]), parvex.load_calibration(*files["xml"])]
    for cal in loaded:
        assert cal.left_to_right == loaded[0].left_to_right == (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
        assert cal.image_size == (640, 480) and cal.cameras.K1 == tuple(sum(K, [])) and cal.warnings == ()
        assert not cal.has_lens_distortion
    assert loaded[3].source == keyed + ":front"
    assert loaded[4].source == " + ".join(files["yml"])


BAD = [
    ("missing K2", {"K1": K, "R": R, "T": T}, 'field "K2": is missing (also read as M2)'),
    ("a key twice", '{"K1": 1, "K1": 2}', 'field "K1": appears twice in one object'),
    ("K1 and M1", {"K1": K, "M1": K, "K2": K, "R": R, "T": T}, 'field "M1": given twice'),
    ("not a number", {"K1": [[1, 0, 0], [0, 1, 0], [0, 0, "x"]], "K2": K, "R": R, "T": T}, "not a number"),
    ("NaN", '{"P1": [NaN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], "P2": []}', "not valid JSON"),
    ("ragged rows", {"K1": [[1, 0, 0], [0, 1], [0, 0, 1]], "K2": K, "R": R, "T": T}, "rows of unequal length"),
    ("K1 of 8 values", {"K1": [1, 0, 0, 0, 1, 0, 0, 0], "K2": K, "R": R, "T": T}, 'field "K1": needs 9 values'),
    ("singular K1", {"K1": [[1, 0, 0], [0, 0, 0], [0, 0, 1]], "K2": K, "R": R, "T": T}, 'field "K1": is singular'),
    ("R not a rotation", {"K1": K, "K2": K, "R": [[1, 0, 0], [0, 2, 0], [0, 0, 1]], "T": T}, "not a rotation"),
    ("R a reflection", {"K1": K, "K2": K, "R": [[-1, 0, 0], [0, 1, 0], [0, 0, 1]], "T": T}, "a reflection"),
    ("T of 2", {"K1": K, "K2": K, "R": R, "T": [1, 2]}, 'field "T": needs 3 values, has 2'),
    ("D1 of 3", {"K1": K, "K2": K, "R": R, "T": T, "D1": [0, 0, 0]}, "needs 4, 5, 8, 12 or 14 coefficients"),
    ("P2 singular", {"P1": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], "P2": [0] * 12}, 'field "P2": left 3 x 3 block'),
    ("image size", {"K1": K, "K2": K, "R": R, "T": T, "image_size": [640.5, 480]}, "whole pixels"),
    ("extrinsics alone", {"R": R, "T": T}, "holds the extrinsics (R, T) only"),
    ("a number for a matrix", {"K1": 5, "K2": K, "R": R, "T": T}, 'field "K1": must be a non-empty array'),
    ("neither JSON nor YAML", "K1 = 1\n", 'is neither a JSON object nor an OpenCV YAML'),
    ("a bad matrix object", {"K1": {"type_id": "opencv-matrix", "rows": 3, "cols": 3, "dt": "d", "data": [1]},
                             "K2": K, "R": R, "T": T}, "has 1 values for 3 x 3"),
    ("deep YAML", "%YAML:1.0\n" + "[" * 2000, "more than 1024 brackets"),
    ("YAML documents", "%YAML:1.0\n---\na: 1\n---\nb: 2\n", "OpenCV's YAML files have one"),
]


@pytest.mark.parametrize("name,content,message", BAD, ids=[b[0] for b in BAD])
def test_a_malformed_file_is_refused_naming_file_and_field(tmp_path, name, content, message):
    path = write(tmp_path, "cal.json", content)
    with pytest.raises(parvex.CalibrationError) as e:
        parvex.load_calibration(path)
    assert path in str(e.value) and message in str(e.value)


def test_files_that_are_not_calibrations_are_refused_unread(tmp_path):
    big = tmp_path / "big.json"
    big.write_text("{" + " " * MAX_CALIBRATION_BYTES + "}")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    for path, message in ((big, "larger than the 1024 KiB"), (tmp_path, "is a folder"), (fifo, "not a regular file"),
                          (tmp_path / "missing.json", "cannot open"), (str(big) + ":key", "larger than")):
        with pytest.raises(parvex.CalibrationError, match=message):
            parvex.load_calibration(path)
    with pytest.raises(parvex.CalibrationError):
        parvex.load_calibration()


def test_notes_and_warnings_say_what_the_calibration_leaves_out(tmp_path):
    swapped = parvex.load_calibration(write(tmp_path, "s.json", {"K1": K, "K2": K, "R": R, "T": [60.0, 0, 0]}))
    assert len(swapped.warnings) == 1 and "right camera to the left of the left one" in swapped.warnings[0]
    tilted = parvex.load_calibration(write(tmp_path, "t.json", {"K1": K, "K2": K, "R": np.eye(3).tolist(),
                                                                 "T": [-60.0, 0.4, 0.0]}))
    assert len(tilted.warnings) == 1 and "the baseline is not level (the right camera 0.40 higher over 60.0)" \
        in tilted.warnings[0] and "rectifies both views" in tilted.warnings[0]
    level = parvex.load_calibration(write(tmp_path, "l.json", {"K1": K, "K2": K, "R": np.eye(3).tolist(),
                                                                "T": [-60.0, 0.1, 0.0]}))
    assert level.warnings == ()
    p1 = [[500, 0, 320, 0], [0, 500, 240, 0], [0, 0, 1, 0]]
    p2 = [[500, 0, 320, -30000], [0, 500, 240, 0], [0, 0, 1, 0]]
    with_d = parvex.load_calibration(write(tmp_path, "p.json", {"P1": p1, "P2": p2, "D1": [0.1, 0, 0, 0]}))
    assert with_d.notes == (f'{tmp_path / "p.json"}: distortion "D1" is not corrected with P1 and P2 '
                            "(give K1, K2, R and T)",)
    assert with_d.cameras is None and not with_d.has_lens_distortion
    distorted = parvex.load_calibration(write(tmp_path, "d.json", {"K1": K, "K2": K, "R": R, "T": T,
                                                                    "D2": [0.1, 0, 0, 0, 0]}))
    assert distorted.has_lens_distortion
    left = np.random.default_rng(1).integers(0, 256, (48, 64), dtype=np.uint8)
    l, r = distorted.lens_correction()(left, left)
    assert np.array_equal(l, left) and not np.array_equal(r, left)


def test_projections_for_half_height_and_identical_views():
    left, right = parvex.library_projections(None, 1920, 1080)
    f = np.float32(960) / np.float32(0.4986)
    assert left.dtype == np.float32 and np.array_equal(left, right)
    assert left.tolist() == [[f, 0, 0, 0], [0, f, 0, 0], [0, 0, 1, 0]]
    # The identity calibration leaves the views as they are, at either height.
    for full_height in (True, False):
        assert all(np.array_equal(p, left) for p in parvex.library_projections(parvex.Calibration(), 1920, 1080,
                                                                                 full_height))
