"""Stereo calibrations from the files the ``parvex`` tool reads, and the two
projection matrices that make the library apply them.

Accepted files (the kind is recognised by content, not by name):

* JSON with ``P1`` and ``P2`` (3 x 4 projection matrices), or with ``K1``,
  ``K2``, ``R`` and ``T`` (the cameras as calibrated: ``R`` and ``T`` carry
  left-camera coordinates into right-camera ones), optionally ``D1``/``D2``
  (OpenCV's distortion coefficients) and ``"image_size": [width, height]``.
  Matrices are nested row lists, flat row-major lists, or OpenCV's matrix
  objects. ``"FILE.json:KEY"`` reads the calibration nested under ``KEY``.
* OpenCV's ``intrinsics.yml`` (M1, D1, M2, D2) and ``extrinsics.yml`` (R, T),
  YAML or XML, given together; read with ``cv2.FileStorage`` (python3-opencv).

Matrices are in pixels of the full frame, origin at the top-left pixel. The
projections are computed exactly as the tool computes them, so a context
configured from a calibration gives the tool's results to the bit.
"""

from __future__ import annotations

import json
import math
import os
import stat
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

Mat3 = Tuple[float, float, float, float, float, float, float, float, float]
PathLike = Union[str, "os.PathLike[str]"]

#: A calibration file is a few kilobytes; larger files are refused unread.
MAX_CALIBRATION_BYTES = 1 << 20

# A baseline whose vertical part is above this fraction of its length is
# not level (the tool's threshold).
_LEVEL_BASELINE = 0.002

_MEMBERS = {"P1", "P2", "K1", "K2", "R", "T", "D1", "D2", "image_size"}


class CalibrationError(ValueError):
    """A calibration file that cannot be read or used; the message names the
    file and the field."""


def _malformed(file: str, fld: str, what: str) -> "CalibrationError":
    msg = f"{file}: "
    if fld:
        msg += f'field "{fld}": '
    return CalibrationError(msg + what)


# ---- 3 x 3 matrices, in the tool's order of operations (results to the bit) ----


def _mat_mul(a: Sequence[float], b: Sequence[float]) -> Mat3:
    r = [0.0] * 9
    for i in range(3):
        for j in range(3):
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j]
    return tuple(r)  # type: ignore[return-value]


def _mat_det(m: Sequence[float]) -> float:
    return (m[0] * (m[4] * m[8] - m[5] * m[7]) + m[1] * (m[5] * m[6] - m[3] * m[8])
            + m[2] * (m[3] * m[7] - m[4] * m[6]))


def _mat_inverse(m: Sequence[float]) -> Optional[Mat3]:
    c00 = m[4] * m[8] - m[5] * m[7]
    c01 = m[5] * m[6] - m[3] * m[8]
    c02 = m[3] * m[7] - m[4] * m[6]
    det = m[0] * c00 + m[1] * c01 + m[2] * c02
    # Relative test: a determinant that vanishes against the size of the
    # entries means a degenerate matrix, whatever its units.
    scale = 0.0
    for v in m:
        scale = max(scale, abs(v))
    if not math.isfinite(det) or scale == 0 or abs(det) <= 1e-12 * scale * scale * scale:
        return None
    return (c00 / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
            c01 / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
            c02 / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det)


# ---- what a file holds -----------------------------------------------------------


@dataclass
class _Found:
    file: str
    rows: int
    cols: int
    data: List[float]


def _finite(v: Any, file: str, fld: str) -> float:
    if isinstance(v, bool) or not isinstance(v, (int, float)):
        raise _malformed(file, fld, "holds a value that is not a number")
    v = float(v)
    if not math.isfinite(v):
        raise _malformed(file, fld, "holds a value that is not a finite number")
    return v


def _check_shape(file: str, fld: str, rows: int, cols: int, values: int) -> None:
    if not (1 <= rows <= 9999 and 1 <= cols <= 9999):
        raise _malformed(file, fld, '"rows" and "cols" must be 1 .. 9999')
    if values != rows * cols:
        raise _malformed(file, fld, f"has {values} values for {rows} x {cols}")


def _from_lists(v: Any, file: str, fld: str) -> _Found:
    if not isinstance(v, list) or not v:
        raise _malformed(file, fld, "must be a non-empty array")
    if isinstance(v[0], list):
        cols = len(v[0])
        data: List[float] = []
        for row in v:
            if not isinstance(row, list) or len(row) != cols:
                raise _malformed(file, fld, "rows of unequal length")
            data.extend(_finite(x, file, fld) for x in row)
        return _Found(file, len(v), cols, data)
    return _Found(file, 1, len(v), [_finite(x, file, fld) for x in v])


def _from_json(v: Any, file: str, fld: str) -> _Found:
    if isinstance(v, dict):
        if v.get("type_id") != "opencv-matrix":
            raise _malformed(file, fld, 'must be an array or an OpenCV matrix ("type_id": "opencv-matrix")')
        for k in ("rows", "cols", "dt", "data"):
            if k not in v:
                raise _malformed(file, fld, "matrix needs rows, cols, dt and data")
        for k in v:
            if k not in ("type_id", "rows", "cols", "dt", "data"):
                raise _malformed(file, fld, f'unknown matrix entry "{k}"')
        rows, cols, data = v["rows"], v["cols"], v["data"]
        if not isinstance(rows, int) or isinstance(rows, bool) or not isinstance(cols, int) or isinstance(cols, bool):
            raise _malformed(file, fld, '"rows" and "cols" must be whole numbers')
        if v["dt"] not in ("d", "f"):
            raise _malformed(file, fld, '"dt" must be d or f')
        if not isinstance(data, list):
            raise _malformed(file, fld, '"data" must be an array')
        _check_shape(file, fld, rows, cols, len(data))
        return _Found(file, rows, cols, [_finite(x, file, fld) for x in data])
    return _from_lists(v, file, fld)


def _tool_name(key: str) -> str:
    return {"M1": "K1", "M2": "K2"}.get(key, key)


def _add(members: Dict[str, _Found], key: str, found: _Found) -> None:
    name = _tool_name(key)
    if name in members:
        raise _malformed(found.file, key, "given twice")
    members[name] = found


def _read_json(text: str, file: str, key: str, members: Dict[str, _Found]) -> None:
    duplicate: List[str] = []

    def pairs(items: List[Tuple[str, Any]]) -> Dict[str, Any]:
        seen: Dict[str, Any] = {}
        for k, v in items:
            if k in seen and not duplicate:
                duplicate.append(k)
            seen[k] = v
        return seen

    def constant(name: str) -> Any:
        raise ValueError(f"{name} is not a JSON number")

    try:
        j = json.loads(text, object_pairs_hook=pairs, parse_constant=constant)
    except (ValueError, RecursionError) as e:
        raise _malformed(file, "", f"not valid JSON: {e}") from None
    if duplicate:
        raise _malformed(file, duplicate[0], "appears twice in one object")
    if not isinstance(j, dict):
        raise _malformed(file, "", "must hold one JSON object")
    if key:
        if key not in j:
            raise _malformed(file, key, "is missing")
        if not isinstance(j[key], dict):
            raise _malformed(file, key, "must be an object holding the calibration")
        j = j[key]
    for k, v in j.items():
        if _tool_name(k) in _MEMBERS:
            _add(members, k, _from_json(v, file, k))


# OpenCV's readers recurse once per nesting level, loop on some document
# markers and read outside their buffers on an empty key: the text is
# screened before cv2.FileStorage sees it.
_MAX_STRUCTURE = 1024
_MAX_INDENT = 256


def _screen(text: str, file: str, yaml: bool) -> None:
    structure = 0
    for line in text.split("\n"):
        stripped = line.lstrip(" ")
        if len(line) - len(stripped) > _MAX_INDENT:
            raise _malformed(file, "", f"is indented deeper than {_MAX_INDENT} columns: not a calibration file")
        for i, c in enumerate(line):
            if ord(c) < 0x20 and c not in "\r\t":
                raise _malformed(file, "", f"holds a control character (byte {ord(c)}): not a text file")
            nxt = line[i + 1] if i + 1 < len(line) else "\n"
            if c in "[{<" or (c == "-" and nxt in " \t\n\r"):
                structure += 1
                if structure > _MAX_STRUCTURE:
                    raise _malformed(file, "", f"holds more than {_MAX_STRUCTURE} brackets, tags or list items: "
                                               "not a calibration file")
    if not yaml:
        return
    for i, c in enumerate(text):
        if c != ":":
            continue
        before = i
        while before > 0 and text[before - 1] in " \t":
            before -= 1
        if before == 0 or text[before - 1] in "\n\r{,":
            raise _malformed(file, "", f"has an empty key at byte {i + 1}")
    starts = 0
    for line in text.split("\n"):
        if not line or line[0] not in "-.":
            continue
        line = line.rstrip(" \t\r")
        if line == "---":
            starts += 1
            if starts == 1:
                continue
        raise _malformed(file, "", f'line "{line[:16]}" at the start of a line: OpenCV\'s YAML files have one '
                                   '"---" and no top-level list or document end')


def _node_number(node: Any, file: str, fld: str) -> float:
    if not (node.isInt() or node.isReal()):
        raise _malformed(file, fld, "holds a value that is not a number")
    return _finite(node.real(), file, fld)


def _from_node(node: Any, file: str, fld: str) -> _Found:
    if node.isMap():
        keys = list(node.keys())
        if len(set(keys)) != len(keys):
            raise _malformed(file, fld, "an entry appears twice")
        for k in keys:
            if k not in ("rows", "cols", "dt", "data"):
                raise _malformed(file, fld, f'unknown matrix entry "{k}"')
        if len(keys) != 4:
            raise _malformed(file, fld, "matrix needs rows, cols, dt and data")
        rows, cols, dt, data = (node.getNode(k) for k in ("rows", "cols", "dt", "data"))
        if not rows.isInt() or not cols.isInt():
            raise _malformed(file, fld, '"rows" and "cols" must be whole numbers')
        if not dt.isString() or dt.string() not in ("d", "f"):
            raise _malformed(file, fld, '"dt" must be d or f')
        if not data.isSeq():
            raise _malformed(file, fld, '"data" must be a [ ... ] list')
        r, c = int(rows.real()), int(cols.real())
        _check_shape(file, fld, r, c, data.size())
        return _Found(file, r, c, [_node_number(data.at(i), file, fld) for i in range(data.size())])
    if not node.isSeq() or node.size() == 0:
        raise _malformed(file, fld, "must be a matrix or a non-empty list")
    if node.at(0).isSeq():
        cols = node.at(0).size()
        values: List[float] = []
        for i in range(node.size()):
            row = node.at(i)
            if not row.isSeq() or row.size() != cols:
                raise _malformed(file, fld, "rows of unequal length")
            values.extend(_node_number(row.at(k), file, fld) for k in range(row.size()))
        return _Found(file, node.size(), cols, values)
    return _Found(file, 1, node.size(), [_node_number(node.at(i), file, fld) for i in range(node.size())])


def _read_storage(text: str, file: str, kind: str, key: str, members: Dict[str, _Found]) -> None:
    _screen(text, file, kind == "YAML")
    try:
        import cv2
    except ImportError:
        raise _malformed(file, "", f"reading OpenCV {kind} files needs OpenCV's Python module "
                                   "(Debian: python3-opencv)") from None
    try:
        fs = cv2.FileStorage(text, cv2.FILE_STORAGE_READ | cv2.FILE_STORAGE_MEMORY)
    except cv2.error as e:
        raise _malformed(file, "", f"not a valid OpenCV {kind} file: {str(e).strip().splitlines()[-1]}") from None
    try:
        if not fs.isOpened():
            raise _malformed(file, "", f"is not an OpenCV {kind} file")
        root = fs.root()
        if not root.isMap():
            raise _malformed(file, "", "holds no named matrices")

        def take(node: Any) -> None:
            keys = list(node.keys())
            for k in keys:
                if keys.count(k) > 1:
                    raise _malformed(file, k, "appears twice")
            for k in keys:
                if _tool_name(k) in _MEMBERS:
                    _add(members, k, _from_node(node.getNode(k), file, k))

        if not key:
            take(root)
        else:
            keys = list(root.keys())
            if key not in keys:
                raise _malformed(file, key, "is missing")
            if keys.count(key) > 1:
                raise _malformed(file, key, "appears twice")
            entry = root.getNode(key)
            if not entry.isMap():
                raise _malformed(file, key, "must be a map holding the calibration")
            take(entry)
    finally:
        fs.release()


def _read_file(path: str) -> str:
    """A calibration file whole: regular files of at most MAX_CALIBRATION_BYTES."""
    try:
        # Non-blocking, so that a FIFO without a writer is refused, not waited on.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise CalibrationError(f"{path}: cannot open: {e.strerror}") from None
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise CalibrationError(f"{path}: is a folder, not a calibration file")
        if not stat.S_ISREG(st.st_mode):
            raise CalibrationError(f"{path}: is not a regular file")
        too_big = f"is larger than the {MAX_CALIBRATION_BYTES >> 10} KiB a calibration file may hold"
        if st.st_size > MAX_CALIBRATION_BYTES:
            raise _malformed(path, "", too_big)
        chunks = []
        have = 0
        while True:
            chunk = os.read(fd, MAX_CALIBRATION_BYTES + 1 - have)
            if not chunk:
                break
            chunks.append(chunk)
            have += len(chunk)
            if have > MAX_CALIBRATION_BYTES:
                raise _malformed(path, "", too_big)
    finally:
        os.close(fd)
    try:
        return b"".join(chunks).decode("utf-8")
    except UnicodeDecodeError:
        raise _malformed(path, "", "is not UTF-8 text") from None


def _split_key(path: str) -> Tuple[str, str]:
    """'FILE:KEY' -> (FILE, KEY) when FILE exists and the whole does not."""
    if os.path.exists(path):
        return path, ""
    colon = path.rfind(":")
    if colon <= 0 or colon + 1 == len(path):
        return path, ""
    if not os.path.exists(path[:colon]):
        return path, ""
    return path[:colon], path[colon + 1:]


# ---- the calibration ----------------------------------------------------------------


@dataclass(frozen=True)
class Cameras:
    """The cameras as calibrated (the K1, K2, R, T form). Matrices are
    row-major tuples; D1/D2 are OpenCV's distortion coefficients (empty: none)."""

    K1: Mat3
    K2: Mat3
    R: Mat3
    T: Tuple[float, float, float]
    D1: Tuple[float, ...] = ()
    D2: Tuple[float, ...] = ()


@dataclass(frozen=True)
class Calibration:
    """A stereo calibration, as :func:`load_calibration` reads it.

    Attributes:
        left_to_right: the homography from a left image point to the right
            image point of the same direction in space (full-frame pixels,
            corner origin), row-major.
        image_size: (width, height) the calibration names, if any.
        cameras: the cameras, when the file gives them (K1, K2, R, T).
        notes: remarks such as distortion that is not corrected.
        warnings: doubts such as a right camera to the left of the left one.
        source: the file name(s).
    """

    left_to_right: Mat3 = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
    image_size: Optional[Tuple[int, int]] = None
    cameras: Optional[Cameras] = None
    notes: Tuple[str, ...] = field(default_factory=tuple)
    warnings: Tuple[str, ...] = field(default_factory=tuple)
    source: str = ""

    @property
    def has_lens_distortion(self) -> bool:
        """True when the cameras have distortion coefficients other than zero:
        the views should then be undistorted (:class:`LensCorrection`) before
        the analysis, as the tool does."""
        return self.cameras is not None and any(v != 0 for v in self.cameras.D1 + self.cameras.D2)

    def check_image_size(self, width: int, height: int) -> None:
        """Raises CalibrationError when the calibration names another frame size."""
        if self.image_size is not None and self.image_size != (width, height):
            raise CalibrationError(f'{self.source}: field "image_size": calibrated for {self.image_size[0]} x '
                                   f"{self.image_size[1]}, frames are {width} x {height}")

    def projections(self, width: int, height: int, full_height: bool = True) -> Tuple["NDArray[np.float32]", "NDArray[np.float32]"]:
        """The two 3 x 4 projections (float32) for a context of this frame size."""
        self.check_image_size(width, height)
        return library_projections(self, width, height, full_height)

    def lens_correction(self) -> "LensCorrection":
        """The undistortion of both views by this calibration's cameras."""
        return LensCorrection(self)


def library_projections(calibration: Optional[Calibration], width: int, height: int,
                        full_height: bool = True) -> Tuple["NDArray[np.float32]", "NDArray[np.float32]"]:
    """The two projections that make the library's rectification apply exactly
    ``calibration.left_to_right`` (re-expressed for the analysis planes, half
    as high when ``full_height`` is false). Without a calibration both are the
    same matrix, so the pair is taken as rectified.
    """
    # The library measures its homography in units of f, the root mean square
    # of the left block's first two row lengths (after scaling its third row
    # to unit length), and converts to analysis pixels with the scale
    # (width >> 1) / 0.4986. A left block diag(F, F, 1) with F equal to that
    # scale makes both conversions cancel, so the right block F-scaled is
    # exactly the analysis-pixel homography the warp is to apply.
    F32 = np.float32(width >> 1) / np.float32(0.4986)
    F = float(F32)
    left = np.array([F, 0, 0, 0, 0, F, 0, 0, 0, 0, 1, 0], dtype=np.float32).reshape(3, 4)
    if calibration is None:
        return left, left.copy()
    # Full-frame corner-origin pixels -> analysis centre-origin pixels. With
    # vertical subsampling analysis row k averages frame rows 2k and 2k + 1,
    # so it sits at frame row 2k + 0.5.
    analysis_height = height if full_height else height >> 1
    sy = 1.0 if full_height else 0.5
    oy = 0.0 if full_height else -0.25
    A = (1.0, 0.0, -float(width >> 1), 0.0, sy, oy - float(analysis_height >> 1), 0.0, 0.0, 1.0)
    Ainv = _mat_inverse(A)
    assert Ainv is not None
    h = _mat_mul(_mat_mul(A, calibration.left_to_right), Ainv)
    scaled = _mat_mul(h, (F, 0.0, 0.0, 0.0, F, 0.0, 0.0, 0.0, 1.0))
    # The overall scale of a homography is free: normalised so that the
    # values stay of moderate size in single precision.
    norm = 0.0
    for v in scaled:
        norm = max(norm, abs(v))
    k = F / norm if norm > 0 else 1.0
    s = [v * k for v in scaled]
    right = np.array([s[0], s[1], s[2], 0, s[3], s[4], s[5], 0, s[6], s[7], s[8], 0],
                     dtype=np.float32).reshape(3, 4)
    return left, right


def _right_camera_on_the_left(c: Sequence[float]) -> bool:
    length = math.sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2])
    return length > 0 and c[0] < -0.5 * length


def load_calibration(*paths: PathLike) -> Calibration:
    """Reads a calibration from one file (JSON) or two (OpenCV's
    ``intrinsics.yml`` and ``extrinsics.yml``). ``"FILE:KEY"`` reads the
    calibration nested under KEY. Raises :class:`CalibrationError` naming the
    file and the field for anything malformed.
    """
    if not paths:
        raise CalibrationError("no calibration file given")
    members: Dict[str, _Found] = {}
    sources: List[str] = []
    for given in paths:
        path, key = _split_key(os.fspath(given))
        text = _read_file(path)
        name = f"{path}:{key}" if key else path
        sources.append(name)
        head = text.lstrip(" \t\r\n")[:5]
        if head.startswith("{"):
            _read_json(text, name, key, members)
        elif head == "%YAML":
            _read_storage(text.lstrip(" \t\r\n"), name, "YAML", key, members)
        elif head == "<?xml":
            _read_storage(text.lstrip(" \t\r\n"), name, "XML", key, members)
        else:
            raise _malformed(name, "", 'is neither a JSON object nor an OpenCV YAML ("%YAML:1.0") or XML file')
    source = " + ".join(sources)

    def need(fld: str) -> _Found:
        if fld not in members:
            also = {"K1": " (also read as M1)", "K2": " (also read as M2)"}.get(fld, "")
            raise _malformed(source, fld, "is missing" + also)
        return members[fld]

    def count(f: _Found, fld: str, n: int) -> None:
        if len(f.data) != n:
            raise _malformed(f.file, fld, f"needs {n} values, has {len(f.data)}")

    def mat3(f: _Found, fld: str) -> Mat3:
        count(f, fld, 9)
        if f.rows != 1 and (f.rows != 3 or f.cols != 3):
            raise _malformed(f.file, fld, "must be 3 x 3")
        return tuple(f.data)  # type: ignore[return-value]

    def block3x3(p: _Found, fld: str) -> Mat3:
        count(p, fld, 12)
        if p.rows != 1 and (p.rows != 3 or p.cols != 4):
            raise _malformed(p.file, fld, "must be 3 x 4")
        d = p.data
        return (d[0], d[1], d[2], d[4], d[5], d[6], d[8], d[9], d[10])

    def inverse(m: Mat3, f: _Found, fld: str, what: str) -> Mat3:
        inv = _mat_inverse(m)
        if inv is None:
            raise _malformed(f.file, fld, what)
        return inv

    def distortion(fld: str) -> Tuple[float, ...]:
        if fld not in members:
            return ()
        d = members[fld]
        if d.rows != 1 and d.cols != 1:
            raise _malformed(d.file, fld, "must be a row or a column of coefficients")
        if len(d.data) not in (4, 5, 8, 12, 14):
            raise _malformed(d.file, fld, "needs 4, 5, 8, 12 or 14 coefficients")
        return tuple(d.data)

    notes: List[str] = []
    warnings: List[str] = []

    def baseline(c: Sequence[float], file: str, fld: str) -> None:
        if _right_camera_on_the_left(c):
            warnings.append(f'{file}: field "{fld}" puts the right camera to the left of the left one (its centre '
                            f"at x = {c[0]:g} in the left camera's coordinates); the views or the calibration's "
                            "direction may be swapped")

    image_size: Optional[Tuple[int, int]] = None
    if "image_size" in members:
        f = members["image_size"]
        w, h = (f.data + [0.0, 0.0])[:2]
        if len(f.data) != 2 or not (1 <= w <= 65535 and 1 <= h <= 65535) or w != math.floor(w) or h != math.floor(h):
            raise _malformed(f.file, "image_size", "must be [width, height] in whole pixels")
        image_size = (int(w), int(h))

    cameras: Optional[Cameras] = None
    cameras_given = any(k in members for k in ("K1", "K2", "R", "T"))
    if not cameras_given and ("P1" in members or "P2" in members):
        # With the cameras given, P1 and P2 (as OpenCV's extrinsics file holds
        # them) are a rectification's products and are not used.
        p1, p2 = need("P1"), need("P2")
        lb, rb = block3x3(p1, "P1"), block3x3(p2, "P2")
        linv = inverse(lb, p1, "P1", "left 3 x 3 block is singular")
        rinv = inverse(rb, p2, "P2", "left 3 x 3 block is singular")
        left_to_right = _mat_mul(rb, linv)

        def centre(minv: Mat3, p: _Found) -> Tuple[float, float, float]:
            p0, p1_, p2_ = p.data[3], p.data[7], p.data[11]
            return (-(minv[0] * p0 + minv[1] * p1_ + minv[2] * p2_), -(minv[3] * p0 + minv[4] * p1_ + minv[5] * p2_),
                    -(minv[6] * p0 + minv[7] * p1_ + minv[8] * p2_))

        c1, c2 = centre(linv, p1), centre(rinv, p2)
        baseline((c2[0] - c1[0], c2[1] - c1[1], c2[2] - c1[2]), p2.file, "P2")
        for d in ("D1", "D2"):
            if d in members and any(v != 0 for v in members[d].data):
                notes.append(f'{members[d].file}: distortion "{d}" is not corrected with P1 and P2 '
                             "(give K1, K2, R and T)")
    else:
        if "K1" not in members and "K2" not in members and "R" in members and "T" in members and len(paths) == 1:
            raise _malformed(source, "", "holds the extrinsics (R, T) only: the intrinsics (M1, D1, M2, D2) must "
                                         "come with it")
        k1, k2 = need("K1"), need("K2")
        if "R" not in members and "T" not in members and len(paths) == 1:
            raise _malformed(source, "", "holds the intrinsics (M1, D1, M2, D2) only: the extrinsics (R and T) "
                                         "must come with it")
        rot, t = need("R"), need("T")
        count(t, "T", 3)
        K1, K2, R = mat3(k1, "K1"), mat3(k2, "K2"), mat3(rot, "R")
        T = (t.data[0], t.data[1], t.data[2])
        K1inv = inverse(K1, k1, "K1", "is singular")
        inverse(K2, k2, "K2", "is singular")
        # R must be a rotation: orthonormal rows within calibration rounding,
        # and no reflection (determinant +1).
        for a in range(3):
            for b in range(3):
                dot = R[3 * a] * R[3 * b] + R[3 * a + 1] * R[3 * b + 1] + R[3 * a + 2] * R[3 * b + 2]
                if abs(dot - (1.0 if a == b else 0.0)) > 1e-3:
                    raise _malformed(rot.file, "R", "is not a rotation matrix (its rows are not orthonormal)")
        det = _mat_det(R)
        if abs(det - 1.0) > 1e-3:
            raise _malformed(rot.file, "R", f"is not a rotation matrix (determinant {det:g}, a reflection)")
        c = (-(R[0] * T[0] + R[3] * T[1] + R[6] * T[2]), -(R[1] * T[0] + R[4] * T[1] + R[7] * T[2]),
             -(R[2] * T[0] + R[5] * T[1] + R[8] * T[2]))
        baseline(c, t.file, "T")
        length = math.sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2])
        if length > 0 and abs(c[1]) > _LEVEL_BASELINE * length and c[0] > abs(c[1]):
            # The tool rectifies both views of such a rig; this package, like
            # the library, corrects the right view alone.
            warnings.append(f'{t.file}: field "T": the baseline is not level (the right camera {abs(c[1]):.2f} '
                            f'{"lower" if c[1] > 0 else "higher"} over {length:.1f}): correcting the right view '
                            "alone cannot remove the vertical disparity this gives near objects, and the parvex "
                            "tool, which rectifies both views of such a rig, measures other results")
        cameras = Cameras(K1, K2, R, T, distortion("D1"), distortion("D2"))
        left_to_right = _mat_mul(_mat_mul(K2, R), K1inv)
    if _mat_inverse(left_to_right) is None:
        raise _malformed(source, "", "the calibration gives a degenerate homography")
    return Calibration(left_to_right, image_size, cameras, tuple(notes), tuple(warnings), source)


class LensCorrection:
    """Undistorts both views through OpenCV's undistortion maps, as the tool
    does before its analysis when the cameras have distortion (fixed-point
    maps, bilinear, edge pixels repeated; camera matrices kept). Needs
    OpenCV's Python module. The maps are built once per frame size.

    ``correct(left, right)`` returns the two undistorted views (new arrays);
    views are returned unchanged when the calibration has no distortion.
    """

    def __init__(self, calibration: Calibration) -> None:
        self._cameras = calibration.cameras
        self.active = calibration.has_lens_distortion
        self._maps: Dict[Tuple[int, int], Any] = {}

    def _prepare(self, width: int, height: int) -> Any:
        maps = self._maps.get((width, height))
        if maps is None:
            import cv2
            cams = self._cameras
            assert cams is not None
            maps = []
            for K, D in ((cams.K1, cams.D1), (cams.K2, cams.D2)):
                k = np.array(K, dtype=np.float64).reshape(3, 3)
                d = np.array(D, dtype=np.float64).reshape(1, -1) if D else None
                maps.append(cv2.initUndistortRectifyMap(k, d, None, k, (width, height), cv2.CV_16SC2))
            self._maps = {(width, height): maps}
        return maps

    def correct(self, left: "NDArray[np.uint8]", right: "NDArray[np.uint8]") -> Tuple["NDArray[np.uint8]", "NDArray[np.uint8]"]:
        if not self.active:
            return left, right
        import cv2
        maps = self._prepare(left.shape[1], left.shape[0])
        out = []
        for view, image in enumerate((left, right)):
            m1, m2 = maps[view]
            out.append(cv2.remap(np.ascontiguousarray(image), m1, m2, cv2.INTER_LINEAR,
                                 borderMode=cv2.BORDER_REPLICATE))
        return out[0], out[1]

    __call__ = correct
