"""Shared helpers of the package's tests: generated stereo scenes, PGM files
and the C programs the results are compared with."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

import numpy as np
import pytest


def texture(height: int, width: int, seed: int, block: int = 4) -> np.ndarray:
    """Random grey blocks: edges steep enough for the key-point detector."""
    rng = np.random.default_rng(seed)
    blocks = rng.integers(0, 256, size=(height // block + 1, width // block + 1), dtype=np.uint8)
    return np.kron(blocks, np.ones((block, block), dtype=np.uint8))[:height, :width]


def scene(width: int, height: int, seed: int = 1, background: int = -6, near: int = -18) -> Tuple[np.ndarray, np.ndarray]:
    """A rectified pair of two fronto-parallel planes: the whole frame at
    disparity `background` and a rectangle in its middle at `near` (pixels,
    the library's sign: content at left column x lies at right column x + d)."""
    margin = max(-background, -near, 0) + 4
    back = texture(height, width + 2 * margin, seed)
    front = texture(height // 2, width // 3, seed + 1000)
    y0, x0 = height // 4, width // 3
    left = back[:, margin:margin + width].copy()
    left[y0:y0 + front.shape[0], x0:x0 + front.shape[1]] = front
    right = back[:, margin - background:margin - background + width].copy()
    right[y0:y0 + front.shape[0], x0 + near:x0 + near + front.shape[1]] = front
    return left, right


def write_pgm(path: Path, plane: np.ndarray) -> Path:
    plane = np.ascontiguousarray(plane, dtype=np.uint8)
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (plane.shape[1], plane.shape[0]))
        f.write(plane.tobytes())
    return path


def shared_data() -> Optional[Path]:
    """The real stereo pairs beside the clone (../shared/data/real), if there."""
    root = Path(os.environ.get("PARVEX_SOURCE_DIR", Path(__file__).resolve().parents[2]))
    for candidate in (root.parent / "shared" / "data" / "real", Path("/work/shared/data/real")):
        if (candidate / "teddy_L.png").is_file():
            return candidate
    return None


@pytest.fixture
def tool() -> str:
    path = os.environ.get("PARVEX_TOOL")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("the parvex tool is not built (PARVEX_TOOL)")
    return path


def run_tool(tool: str, args: Sequence[str]) -> dict:
    done = subprocess.run([tool, "analyze", *args, "--json", "-q"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.fixture
def reference() -> str:
    path = os.environ.get("PARVEX_REFERENCE")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("the reference caller is not built (PARVEX_REFERENCE)")
    return path


def run_reference(reference: str, tmp: Path, left: np.ndarray, right: np.ndarray, projections: Tuple[np.ndarray, np.ndarray],
                  full_height: bool, neg: int, pos: int, frames: int) -> List[Tuple[int, float, float, List[int]]]:
    """(state, shift, ratio, histogram) per run, from the C caller."""
    (tmp / "l.raw").write_bytes(np.ascontiguousarray(left).tobytes())
    (tmp / "r.raw").write_bytes(np.ascontiguousarray(right).tobytes())
    (tmp / "p.f32").write_bytes(np.concatenate([np.ravel(p) for p in projections]).astype(np.float32).tobytes())
    done = subprocess.run([reference, str(left.shape[1]), str(left.shape[0]), str(int(full_height)), str(neg), str(pos),
                           str(frames), str(tmp / "l.raw"), str(tmp / "r.raw"), str(tmp / "p.f32")],
                          capture_output=True, text=True, check=True)
    lines = done.stdout.splitlines()
    out = []
    for head, hist in zip(lines[0::2], lines[1::2]):
        state, shift, ratio = head.split()
        out.append((int(state), float.fromhex(shift), float.fromhex(ratio), [int(v) for v in hist.split()]))
    return out
