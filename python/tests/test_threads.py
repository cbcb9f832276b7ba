"""Runs release the GIL: an abort from another thread stops one, contexts on
several threads run at once, and a context is not closed under a run."""

from __future__ import annotations

import threading
import time

import numpy as np
import pytest

import parvex
from conftest import scene

W, H = 1920, 1080


@pytest.fixture(scope="module")
def big_pair():
    return scene(W, H, seed=11)


def run_until_aborted(ctx, pairs, outcome, limit=2000):
    """Runs the pairs in turn until a run is aborted; records the aborted
    run's exception with the estimate before it, and how many runs were whole."""
    try:
        for n in range(limit):
            before = ctx.estimate
            try:
                ctx.run(*pairs[n % len(pairs)])
            except parvex.AbortedError as e:
                outcome.append((e, before, n))
                return
    except Exception as e:  # noqa: BLE001 - reported to the test thread
        outcome.append((e, None, None))


def test_abort_from_another_thread_stops_a_run_and_keeps_the_results(big_pair):
    other = scene(W, H, seed=12, background=-3, near=-25)
    pairs = [big_pair, other]
    with parvex.Context(W, H) as ctx:
        assert ctx.abort() is False  # no run in progress
        outcome = []
        runner = threading.Thread(target=run_until_aborted, args=(ctx, pairs, outcome, 100))
        runner.start()
        deadline = time.monotonic() + 30
        # The runs hold no GIL, so this thread asks while one works. (A
        # request that comes after a run's last stage is dropped: the run
        # then ends whole and the next one meets the next request.)
        while runner.is_alive() and time.monotonic() < deadline:
            ctx.abort()
        runner.join()
        assert len(outcome) == 1 and isinstance(outcome[0][0], parvex.AbortedError), outcome
        error, before, whole = outcome[0]
        assert str(error) == "s3d_run_convergence: S3D_ERROR_ABORTED (6)"
        # The aborted run left the estimate as it was; the next one runs whole
        # and gives what it gives after the runs that were whole.
        assert ctx.estimate == before
        r = ctx.run(*pairs[whole % 2])
    with parvex.Context(W, H) as fresh:
        for n in range(whole):
            fresh.run(*pairs[n % 2])
        assert fresh.run(*pairs[whole % 2]) == r


def test_contexts_on_several_threads_give_their_own_results(big_pair):
    pairs = [big_pair, scene(W, H, seed=13, background=-2, near=-14), scene(W, H, seed=14, background=-9, near=-20)]
    expected = []
    for p in pairs:
        with parvex.Context(W, H) as c:
            expected.append([c.run(*p) for _ in range(3)])
    got = [None] * len(pairs)
    running = threading.Barrier(len(pairs))

    def work(i):
        with parvex.Context(W, H) as c:
            running.wait()
            got[i] = [c.run(*pairs[i]) for _ in range(3)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(pairs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected


def test_a_context_under_a_run_is_not_closed_or_read(big_pair):
    ctx = parvex.Context(W, H)
    outcome = []
    t = threading.Thread(target=run_until_aborted, args=(ctx, [big_pair], outcome))
    t.start()
    refused = {}
    deadline = time.monotonic() + 30
    calls = (("estimate", lambda: ctx.estimate), ("configure", lambda: ctx.configure(W, H)), ("close", ctx.close))
    while len(refused) < len(calls) and t.is_alive() and time.monotonic() < deadline:
        for name, call in calls:
            # A run in progress gives the GIL back only when it ends, so it
            # is still in progress when the call comes.
            if name not in refused and ctx._native.running:
                with pytest.raises(parvex.InvalidStateError) as e:
                    call()
                refused[name] = str(e.value)
    while t.is_alive():
        ctx.abort()
        t.join(0.01)
    assert list(refused) == ["estimate", "configure", "close"], refused
    assert refused["close"] == "s3d_destroy: S3D_ERROR_INVALID_STATE (4): a run is in progress"
    assert refused["configure"] == "s3d_config: S3D_ERROR_INVALID_STATE (4): a run is in progress"
    assert len(outcome) == 1 and isinstance(outcome[0][0], parvex.AbortedError), outcome
    assert not ctx.closed
    ctx.close()
