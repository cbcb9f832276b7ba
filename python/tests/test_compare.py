"""The package gives the C tool's results to the bit, on the same pairs: the
state, shift, depth ratio, comfort limit, filtered range, kept range and key
points of every frame (`parvex analyze --json`), and the histogram a C caller
of the library prints."""

from __future__ import annotations

import json
import math
import subprocess

import numpy as np
import pytest

import parvex
from conftest import run_reference, run_tool, scene, shared_data, write_pgm

F = 400.0
K = [[F, 0.0, 160.0], [0.0, F, 120.0], [0.0, 0.0, 1.0]]


def rotation(pitch: float, yaw: float, roll: float) -> list:
    a, b, c = (math.radians(v) for v in (pitch, yaw, roll))
    rx = np.array([[1, 0, 0], [0, math.cos(a), -math.sin(a)], [0, math.sin(a), math.cos(a)]])
    ry = np.array([[math.cos(b), 0, math.sin(b)], [0, 1, 0], [-math.sin(b), 0, math.cos(b)]])
    rz = np.array([[math.cos(c), -math.sin(c), 0], [math.sin(c), math.cos(c), 0], [0, 0, 1]])
    return (rz @ ry @ rx).tolist()


R = rotation(0.2, 0.3, 0.1)
# A level rig: the right camera 60 units along the left one's x axis, so
# T = -R c. (The tool rectifies both views of a rig whose baseline is not
# level, which the library alone does not; see test_calibration.py.)
T = (-np.array(R) @ np.array([60.0, 0.0, 0.0])).tolist()


def krt_json(tmp, distortion=False):
    import json
    cal = {"K1": K, "K2": K, "R": R, "T": T, "image_size": [320, 240]}
    if distortion:
        cal["D1"] = [-0.05, 0.01, 0.0, 0.0, 0.0]
        cal["D2"] = [-0.04, 0.008, 0.0, 0.0, 0.0]
    (tmp / "cal.json").write_text(json.dumps(cal))
    return [str(tmp / "cal.json")]


def p1p2_nested_json(tmp):
    import json
    p1 = [[F, 0, 160, 0], [0, F, 120, 0], [0, 0, 1, 0]]
    rot = np.array(R)
    p2 = np.hstack([np.array(K) @ rot, np.array(K) @ np.array(T).reshape(3, 1)])
    cal = {"front": {"P1": p1, "P2": np.ravel(p2).tolist()}, "comment": "a rig of two"}
    (tmp / "rigs.json").write_text(json.dumps(cal))
    return [str(tmp / "rigs.json") + ":front"]


def yaml_pair(tmp):
    cv2 = pytest.importorskip("cv2")
    intr = cv2.FileStorage(str(tmp / "intrinsics.yml"), cv2.FILE_STORAGE_WRITE)
    intr.write("M1", np.array(K))
    intr.write("D1", np.zeros((1, 5)))
    intr.write("M2", np.array(K))
    intr.write("D2", np.zeros((1, 5)))
    intr.release()
    extr = cv2.FileStorage(str(tmp / "extrinsics.yml"), cv2.FILE_STORAGE_WRITE)
    extr.write("R", np.array(R))
    extr.write("T", np.array(T).reshape(3, 1))
    extr.release()
    return [str(tmp / "intrinsics.yml"), str(tmp / "extrinsics.yml")]


TUNED_ARGS = ["--angle-of-view", "40", "--angular-disparity", "1.5", "--lpf-weight", "0.75", "--effect", "0.25",
              "--display-distance", "3", "--window", "40,30,200,150"]
TUNED = dict(display_angle_of_view=40, acceptable_angular_disparity=1.5, convergence_lpf_weight=0.75,
             adjust_3d_effect=0.25, display_distance=3.0, window=(40, 30, 200, 150))

# id, scene seed, tool arguments, configure() arguments, calibration files
CASES = [
    ("rectified", 1, [], {}, None),
    ("half-height", 2, ["--half-height"], {"full_height": False}, None),
    ("tuned", 3, TUNED_ARGS, TUNED, None),
    ("search-extents", 4, ["--search-neg", "40", "--search-pos", "8"], {"search_neg": 40, "search_pos": 8}, None),
    ("krt-json", 5, [], {}, krt_json),
    ("krt-json-half-height", 6, ["--half-height"], {"full_height": False}, krt_json),
    ("p1p2-under-a-key", 7, [], {}, p1p2_nested_json),
    ("opencv-yaml-pair", 8, [], {}, yaml_pair),
    ("lens-distortion", 9, [], {}, lambda tmp: krt_json(tmp, distortion=True)),
]


def f32(v) -> np.float32:
    return np.float32(v)


def analyse(left, right, frames, calibration=None, **configuration):
    """Per frame: result, estimate, kept range, key points and histogram."""
    out = []
    lens = calibration.lens_correction() if calibration is not None else None
    with parvex.Context(left.shape[1], left.shape[0], calibration=calibration, **configuration) as ctx:
        for _ in range(frames):
            l, r = lens(left, right) if lens is not None else (left, right)
            res = ctx.run(l, r)
            out.append((res, ctx.estimate, ctx.kept_range, ctx.key_points, ctx.histogram.copy()))
    return out


def check_against_tool(frames_json, results):
    assert len(frames_json) == len(results)
    for f, (res, est, kept, key_points, _) in zip(frames_json, results):
        assert (f["state"], f["state_code"]) == (res.state.name, int(res.state))
        assert f32(f["shift_px"]) == f32(res.shift_px)
        assert f32(f["depth_ratio"]) == f32(res.depth_ratio)
        assert f32(f["comfort_limit_px"]) == f32(est.comfort_limit_px)
        assert (res.state, res.shift_px, res.depth_ratio) == (est.state, est.shift_px, est.depth_ratio)
        assert f["key_points"] == key_points
        if kept is None:
            assert f["kept_min_px"] is None and f["range_px"] is None
        else:
            assert (f32(f["kept_min_px"]), f32(f["kept_max_px"])) == (f32(kept[0]), f32(kept[1]))
            assert f32(f["range_px"]) == f32(est.range_px)


@pytest.mark.parametrize("name,seed,args,configuration,calibration", CASES, ids=[c[0] for c in CASES])
def test_generated_pairs_give_the_tools_results(tool, reference, tmp_path, name, seed, args, configuration,
                                                 calibration):
    left, right = scene(320, 240, seed=seed)
    write_pgm(tmp_path / "left.pgm", left)
    write_pgm(tmp_path / "right.pgm", right)
    files = calibration(tmp_path) if calibration else []
    extents = [] if "--search-neg" in args else ["--search-neg", "30", "--search-pos", "0"]
    calib_args = [a for path in files for a in ("--calib", path)]
    frames = 3
    report = run_tool(tool, [str(tmp_path / "left.pgm"), str(tmp_path / "right.pgm"), "--frames", str(frames),
                             *extents, *args, *calib_args])
    cal = parvex.load_calibration(*files) if files else None
    results = analyse(left, right, frames, calibration=cal, **configuration)
    check_against_tool(report["frames"], results)
    # Something was measured: the comparison is not one of empty results.
    assert results[-1][2] is not None and results[-1][3] > 100

    if name == "tuned":
        return  # the C caller runs with the library's default tuning
    full_height = configuration.get("full_height", True)
    projections = parvex.library_projections(cal, 320, 240, full_height)
    l, r = cal.lens_correction()(left, right) if cal is not None else (left, right)
    expected = run_reference(reference, tmp_path, l, r, projections, full_height,
                             configuration.get("search_neg", 30), configuration.get("search_pos", 0), frames)
    for (state, shift, ratio, histogram), (res, _, _, _, hist) in zip(expected, results):
        assert (state, f32(shift), f32(ratio)) == (int(res.state), f32(res.shift_px), f32(res.depth_ratio))
        assert hist.tolist() == histogram


def test_colour_pictures_read_with_opencv_give_the_tools_results(tool, tmp_path):
    cv2 = pytest.importorskip("cv2")
    left, right = scene(320, 240, seed=31)
    # Three channels that differ, so that every weight counts.
    for name, plane in (("left", left), ("right", right)):
        colour = np.dstack([plane, 255 - plane, (plane // 3 + 40).astype(np.uint8)])
        assert cv2.imwrite(str(tmp_path / f"{name}.png"), colour)
    report = run_tool(tool, [str(tmp_path / "left.png"), str(tmp_path / "right.png"), "--frames", "2",
                             "--search-neg", "30", "--search-pos", "0"])
    views = [parvex.luma(cv2.imread(str(tmp_path / f"{name}.png"))) for name in ("left", "right")]
    check_against_tool(report["frames"], analyse(*views, 2))


def test_luma_has_the_tools_weights_and_rounding():
    pixels = np.array([[[0, 0, 0], [255, 255, 255], [0, 0, 255], [0, 255, 0], [255, 0, 0], [1, 2, 3], [200, 17, 90]]],
                      dtype=np.uint8)  # BGR
    expected = [(19595 * r + 38470 * g + 7471 * b + 32768) >> 16 for b, g, r in pixels[0].tolist()]
    assert parvex.luma(pixels).tolist() == [expected]
    assert parvex.luma(pixels[:, :, ::-1], order="rgb").tolist() == [expected]
    rgba = np.concatenate([pixels[:, :, ::-1], np.full((1, 7, 1), 7, np.uint8)], axis=2)
    assert parvex.luma(rgba, order="rgb").tolist() == [expected]
    assert parvex.luma(pixels[:, :, 1]).tolist() == [pixels[0, :, 1].tolist()]
    for bad in (np.zeros((2, 2, 2), np.uint8), np.zeros((2, 2, 3), np.float32), np.zeros(3, np.uint8)):
        with pytest.raises(ValueError, match="uint8"):
            parvex.luma(bad)


REAL = [("teddy", 60), ("kitti005", 110), ("motorcycle", 70)]


@pytest.mark.parametrize("name,neg", REAL, ids=[r[0] for r in REAL])
def test_real_photographs_give_the_tools_results(tool, reference, tmp_path, name, neg):
    data = shared_data()
    if data is None:
        pytest.skip("no real pairs beside the clone (../shared/data/real)")
    cv2 = pytest.importorskip("cv2")
    files = [str(data / f"{name}_{side}.png") for side in "LR"]
    # The photographs as they are: the tool reads the PNG files itself.
    report = run_tool(tool, [*files, "--frames", "2", "--search-neg", str(neg), "--search-pos", "0"])
    left, right = (parvex.luma(cv2.imread(f)) for f in files)
    results = analyse(left, right, 2, search_neg=neg, search_pos=0)
    check_against_tool(report["frames"], results)
    h, w = left.shape
    expected = run_reference(reference, tmp_path, left, right, parvex.library_projections(None, w, h), True, neg, 0, 2)
    assert [e[3] for e in expected] == [r[4].tolist() for r in results]


def test_a_real_unrectified_rig_gives_the_tools_results(tool):
    # 24 frames of a real rig with strong barrel distortion, rectified by its
    # calibration: lens correction, homography and filter over a real take.
    data = shared_data()
    if data is None or not (data / "euroc" / "calibration.json").is_file():
        pytest.skip("no real rig beside the clone (../shared/data/real/euroc)")
    cv2 = pytest.importorskip("cv2")
    rig = data / "euroc"
    done = subprocess.run([tool, "sequence", str(rig), "--calib", str(rig / "calibration.json"), "--json", "-q",
                           "--search-neg", "60", "--search-pos", "0"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    frames = [json.loads(line) for line in done.stdout.splitlines()]
    cal = parvex.load_calibration(rig / "calibration.json")
    assert cal.has_lens_distortion
    lens = cal.lens_correction()
    results = []
    with parvex.Context(752, 480, calibration=cal, search_neg=60, search_pos=0) as ctx:
        for number in range(1, 25):
            left, right = (parvex.luma(cv2.imread(str(rig / f"{side}_{number:04d}.png"))) for side in ("left", "right"))
            res = ctx.run(*lens(left, right))
            results.append((res, ctx.estimate, ctx.kept_range, ctx.key_points, None))
    check_against_tool(frames, results)
    assert len(frames) == 24


def test_a_sequence_gives_the_tools_results_frame_by_frame(tool, tmp_path):
    # Scenes that move, exceed the comfort limit, hold no data at all (a flat
    # frame) and return: the filter and the hysteresis carry from frame to frame.
    planes = [(-2, -28), (-6, -18), (-4, -25), None, (-10, -12), (-2, -28), (-6, -18), (-8, -14)]
    pairs = []
    for i, p in enumerate(planes):
        if p is None:
            flat = np.full((240, 320), 128, dtype=np.uint8)
            pairs.append((flat, flat))
        else:
            pairs.append(scene(320, 240, seed=20 + i, background=p[0], near=p[1]))
        write_pgm(tmp_path / f"left_{i + 1:04d}.pgm", pairs[-1][0])
        write_pgm(tmp_path / f"right_{i + 1:04d}.pgm", pairs[-1][1])
    done = subprocess.run([tool, "sequence", str(tmp_path), "--json", "-q", "--search-neg", "30", "--search-pos", "0",
                           "--angular-disparity", "1.5", "--lpf-weight", "0.5"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    frames = [json.loads(line) for line in done.stdout.splitlines()]
    results = []
    with parvex.Context(320, 240, acceptable_angular_disparity=1.5, convergence_lpf_weight=0.5) as ctx:
        for left, right in pairs:
            res = ctx.run(left, right)
            results.append((res, ctx.estimate, ctx.kept_range, ctx.key_points, None))
    check_against_tool(frames, results)
    assert {r[0].state for r in results} == set(parvex.RangeState)
