"""KeyboardInterrupt stops a long call of imfeat.

A timer thread sends SIGINT to the process (os.kill, as Ctrl-C does) once the
call computes: it waits for the call's worker threads to appear in the
process's thread count, never for a guessed time. The call must raise
KeyboardInterrupt within 1 s of the signal (the module asks Python's signal
handlers every 50 ms), and a small call must give the same result before and
after. A call on another thread is not stopped by the main thread's interrupt.
"""
import os
import signal
import threading
import time

import numpy as np
import pytest

import imfeat

BOUND = 1.0  # seconds from the signal to the exception

rng = np.random.default_rng(20)
BIG_Q = (rng.random((1500, 2000)) * 16).astype(np.uint8)
BIG_I = rng.random((1500, 2000))
PATCHES = list(rng.random((300, 300, 300)))
SMALL_Q = (rng.random((40, 50)) * 16).astype(np.uint8)
SMALL_I = rng.random((60, 70))

LONG = {
    "quorvane": lambda: imfeat.quorvane(BIG_Q, 1, 60, 16, 1, 1),
    "tamrisk": lambda: imfeat.tamrisk(BIG_I, 7, 201, skip_orientation=0),
    "drimmel": lambda: imfeat.drimmel(BIG_I, 1.5, 1.4, 12, 0.7, 0.001, 0.001, 0),
    "velkor": lambda: imfeat.velkor(PATCHES, skip_orientation=1),
}


def small():
    return [imfeat.quorvane(SMALL_Q, 1, 6, 16, 1, 1, quiet=True),
            imfeat.tamrisk(SMALL_I, 7, 21, skip_orientation=0, quiet=True),
            imfeat.drimmel(SMALL_I, 1.5, 1.4, 4, 0.7, 0.001, 0.001, 0, quiet=True),
            imfeat.velkor([SMALL_I[:20, :20]], skip_orientation=1, quiet=True)]


def same(a, b):
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    return a == b


def thread_count():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError("no thread count")


def resident_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no resident size")


class Watcher:
    """Sends SIGINT once more than base + 1 threads run (the +1 is the
    watcher), unless stop() came first: a signal never lands after the test."""

    def __init__(self, base):
        self.base, self.sent, self.stopped = base, None, False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        end = time.monotonic() + 300
        while time.monotonic() < end:
            with self.lock:
                if self.stopped:
                    return
                if thread_count() > self.base + 1:
                    self.sent = time.monotonic()
                    os.kill(os.getpid(), signal.SIGINT)
                    return
            time.sleep(0.001)

    def stop(self):
        with self.lock:
            self.stopped = True
        self.thread.join()


def interrupted_call(call):
    """Runs call under a watcher; returns the seconds from the signal to
    KeyboardInterrupt (fails when it is not raised)."""
    watcher = Watcher(thread_count())
    caught = None
    try:
        call()
    except KeyboardInterrupt:
        caught = time.monotonic()
    finally:
        watcher.stop()
    assert watcher.sent is not None, "the call never started its threads"
    assert caught is not None, "the call ended without KeyboardInterrupt"
    return caught - watcher.sent


@pytest.fixture
def four_threads(monkeypatch):
    monkeypatch.setenv("IMFEAT_NUM_THREADS", "4")


@pytest.mark.parametrize("name", sorted(LONG))
def test_keyboard_interrupt_stops_the_call(name, four_threads):
    before = small()
    seconds = interrupted_call(LONG[name])
    print("%s: KeyboardInterrupt %.3f s after SIGINT" % (name, seconds))
    assert seconds < BOUND
    assert same(small(), before)


def test_memory_stays_flat_over_interrupted_calls(four_threads):
    call = lambda: imfeat.quorvane(BIG_Q[:600, :800], 1, 40, 16, 1, 1)
    for _ in range(5):
        interrupted_call(call)
    before = resident_kb()
    for _ in range(50):
        interrupted_call(call)
    grown = resident_kb() - before
    print("resident memory grew by %d kB over 50 interrupted calls" % grown)
    assert grown < 20 * 1024


def test_a_call_on_another_thread_runs_to_its_end(four_threads):
    image = BIG_Q[:600, :800]
    reference = imfeat.quorvane(image, 1, 40, 16, 1, 1, quiet=True)
    got, finished = [], threading.Event()

    def work():
        try:
            got.append(imfeat.quorvane(image, 1, 40, 16, 1, 1, quiet=True))
        finally:
            finished.set()

    base = thread_count()
    worker = threading.Thread(target=work)
    # The worker is one more thread; the call's own come after it.
    watcher = Watcher(base + 1)
    interrupted = False
    # The signal may come while start() still waits for the worker to run, so
    # start() is inside the try too. (An Event rather than join(): an
    # interrupted join() may take the thread for ended.)
    try:
        worker.start()
        while not finished.wait(0.05):
            pass
    except KeyboardInterrupt:
        interrupted = True
    finished.wait()
    worker.join()
    watcher.stop()
    assert watcher.sent is not None and interrupted
    assert len(got) == 1 and same(got[0], reference)
