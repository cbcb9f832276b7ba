"""The library's status codes, and the exceptions that carry them.

Every call that the library refuses raises a subclass of :class:`Error`
named after the status it returned (``S3D_ERROR_INVALID_STATE`` raises
:class:`InvalidStateError`, and so on). The exception keeps the status, the
library function that returned it and, where the package knows more, why.
"""

from __future__ import annotations

import enum
from typing import Any, Dict, Tuple, Type


class Status(enum.IntEnum):
    """The library's status codes (``s3d_status_t``)."""

    SUCCESS = 0
    ERROR_GENERAL = 1
    ERROR_INVALID_PARAM = 2
    ERROR_NO_MEMORY = 3
    ERROR_INVALID_STATE = 4
    ERROR_NOT_RUNNING = 5
    ERROR_ABORTED = 6


class Error(Exception):
    """A call the library refused.

    Attributes:
        status: the library's status code.
        function: the library function that returned it (``"s3d_config"``).
        detail: why, when the package can tell (may be empty).
    """

    status: Status = Status.ERROR_GENERAL

    def __init__(self, function: str = "", detail: str = "", status: "int | None" = None) -> None:
        if status is not None:
            self.status = Status(status)
        self.function = function
        self.detail = detail
        super().__init__(str(self))

    def __str__(self) -> str:
        text = f"S3D_{self.status.name} ({int(self.status)})"
        if self.function:
            text = f"{self.function}: {text}"
        if self.detail:
            text += f": {self.detail}"
        return text

    def __reduce__(self) -> Tuple[Any, ...]:  # exceptions cross process boundaries (multiprocessing)
        return (type(self), (self.function, self.detail, int(self.status)))


class GeneralError(Error):
    """``S3D_ERROR_GENERAL``: a null handle, or no memory for a context."""

    status = Status.ERROR_GENERAL


class InvalidParamError(Error, ValueError):
    """``S3D_ERROR_INVALID_PARAM``: a value the library refuses (a frame size,
    search extents, a value that is not finite, a window outside the frame)."""

    status = Status.ERROR_INVALID_PARAM


class NoMemoryError(Error, MemoryError):
    """``S3D_ERROR_NO_MEMORY``: configuration found no memory for its buffers."""

    status = Status.ERROR_NO_MEMORY


class InvalidStateError(Error):
    """``S3D_ERROR_INVALID_STATE``: the context cannot do this now (not
    configured, closed, or a run is in progress)."""

    status = Status.ERROR_INVALID_STATE


class NotRunningError(Error):
    """``S3D_ERROR_NOT_RUNNING``: an abort with no run in progress.

    :meth:`parvex.Context.abort` answers that case with ``False`` instead, as
    a run may end just before the abort reaches it."""

    status = Status.ERROR_NOT_RUNNING


class AbortedError(Error):
    """``S3D_ERROR_ABORTED``: the run was stopped by :meth:`parvex.Context.abort`
    and left the results as they were."""

    status = Status.ERROR_ABORTED


_BY_STATUS: Dict[int, Type[Error]] = {
    cls.status: cls
    for cls in (GeneralError, InvalidParamError, NoMemoryError, InvalidStateError, NotRunningError, AbortedError)
}


def from_status(status: int, function: str = "", detail: str = "") -> Error:
    """The exception for a status the library returned."""
    cls = _BY_STATUS.get(int(status))
    if cls is None:
        return Error(function, detail or f"unknown status {int(status)}", Status.ERROR_GENERAL)
    return cls(function, detail)
