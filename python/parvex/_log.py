"""The library's log lines, as records of the "parvex" logger.

The library writes its error messages and a trace line per frame to the
Android log, all at one priority (error) under the tag "lib3d". The package
takes them from the log and gives them to :data:`logger` at DEBUG level
(the library's priority does not tell a trace from an error), so that
nothing reaches standard error unless a program asks for it::

    logging.getLogger("parvex").setLevel(logging.DEBUG)

Each record carries ``android_priority`` and ``android_tag``.
"""

from __future__ import annotations

import logging
from typing import Iterable, Tuple

logger = logging.getLogger("parvex")


def _emit(records: Iterable[Tuple[int, str, str]]) -> None:
    try:
        if not logger.isEnabledFor(logging.DEBUG):
            return
        for priority, tag, message in records:
            logger.debug("%s", message, extra={"android_priority": priority, "android_tag": tag})
    except Exception:  # a log line must never take a result's place
        pass
