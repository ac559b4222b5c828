"""The Python module imfeat against the Octave commands on the same inputs.

One octave-cli process (started by the `octave` fixture, modules from
IMFEAT_OCTAVE_DIR or build/octave) computes every reference: outputs, console
text (evalc) and refusals (identifier and text). imfeat must give the same
outputs bit for bit (its arrays are the transposes), the same messages and the
same refusals, on one thread and on all.
"""
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import scipy.io
from PIL import Image

import imfeat

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def photo(name):
    return np.asarray(Image.open(os.path.join(ROOT, "demo", "data", name)))


rng = np.random.default_rng(12)
CAMERA = photo("camera.png")
C = CAMERA[100:196, 150:278] / 255.0              # 96 x 128, not square
P1, P2, P3 = rng.random((16, 16)), rng.random((16, 20)), np.zeros((2, 5))
Q = CAMERA[200:240, 300:352] // 16                  # uint8 40 x 52, 16 levels
Q0 = CAMERA[200:240, 300:352].copy()                # 256 levels (Parzen)
K3 = photo("coffee.png")[100:130, 200:236, :3] // 64  # 30 x 36 x 3, 4 levels
K2 = np.ascontiguousarray(K3[:, :, :2])
x, y = np.meshgrid(np.arange(1, 121), np.arange(1, 101))
B = 0.1 + 0.8 * np.exp(-((x - 60) ** 2 + (y - 50) ** 2) / 32)  # blob at column 60, row 50
MANY = list(rng.random((300, 32, 32)))            # enough work for several threads
CNAN = C.copy()
CNAN[5, 7] = np.nan

# name: (imfeat call giving the outputs in the Octave order, Octave statement's
# right-hand side, number of outputs). tamrisk(C) relies on MODULO_PI's load
# default and comes before any call that gives it: the Octave modules keep it.
CASES = {
    "velkor": (lambda: imfeat.velkor([P1, P2, P3], 4, 8, skip_orientation=1),
               "velkor(PS, 4, 8, 1, 1)", 1),
    "brenvold": (lambda: imfeat.brenvold((P1, P2, P3), skip_orientation=1, cap=0.3),
                 "brenvold(PS, 4, 8, 1, 1, 0.3)", 1),
    "velkor_many": (lambda: imfeat.velkor(MANY, skip_orientation=1), "velkor(MANY, 4, 8, 1, 1)", 1),
    "tamrisk": (lambda: imfeat.tamrisk(C), "tamrisk(C)", 2),
    "velkor_m0": (lambda: imfeat.velkor([P2, P1], 2, 6, 0, 1, 0.2, 0.01, 0.5),
                  "velkor({P2, P1}, 2, 6, 0, 1, 0.2, 0.01, 0.5)", 1),
    "brenvold_m0": (lambda: imfeat.brenvold(P2, MODULO_PI=0, skip_orientation=1),
                    "brenvold(P2, 4, 8, 0, 1)", 1),
    "tamrisk_orient": (lambda: imfeat.tamrisk(C * 255, 7, 25, MODULO_PI=1, skip_orientation=0),
                       "tamrisk(C * 255, 7, 25, 2, 8, 1, 0)", 2),
    "tamrisk_opts": (lambda: imfeat.tamrisk(C, min_size=8, max_size=15, num_cells=3, num_bins=4,
                                            cap=0.3, magnitude_threshold=0, angle_offset=0.2),
                     "tamrisk(C, 8, 15, 3, 4, 0, 1, 0.3, 0, 0.2)", 2),
    "quorvane_grey": (lambda: imfeat.quorvane(Q, 1, 10, 16, 1, 0), "Quorvane(Q, 1, 10, 16, 1, 0)", 1),
    "quorvane_aa": (lambda: imfeat.quorvane(Q, 1, 8, 16, 1, antialias=1),
                    "Quorvane(Q, 1, 8, 16, 1, 1)", 1),
    "quorvane_parzen": (lambda: imfeat.quorvane(Q0, 1, 8, 0, 2, 0), "Quorvane(Q0, 1, 8, 0, 2, 0)", 1),
    "quorvane_colour": (lambda: imfeat.quorvane(K3, 1, 6, 4, 1, 0), "Quorvane(K3, 1, 6, 4, 1, 0)", 1),
    "quorvane_two": (lambda: imfeat.quorvane(K2, 2, 7, 4, 1, 0), "Quorvane(K2, 2, 7, 4, 1, 0)", 1),
    "drimmel_hl": (lambda: imfeat.drimmel(C, 2, 1.4, 8, 0.7, 1000, 10, 1, levels=True)[::-1],
                   "drimmel(C, 2, 1.4, 8, 0.7, 1000, 10, 1)", 2),
    "drimmel_log": (lambda: imfeat.drimmel(B, s0=2, s_k=1.4, n_levels=8, s_ratio=0.7, threshold1=10,
                                           threshold2=10, ip_type=0, levels=True)[::-1],
                    "drimmel(B, 2, 1.4, 8, 0.7, 10, 10, 0)", 2),
    "points": (lambda: imfeat.points(C)[:2], "imfeat_points(C)", 2),
    "points_opts": (lambda: imfeat.points(C, orientation="upright", border="drop", patch_side=21,
                                          descriptor="plain", fine_factor=2,
                                          velkor_num_cells=2, **{"velkor.cap": 0.3})[:2],
                    'imfeat_points(C, "orientation", "upright", "border", "drop", "patch_side", 21,'
                    ' "descriptor", "plain", "fine_factor", 2, "velkor.num_cells", 2, "velkor.cap", 0.3)', 2),
    "points_half": (lambda: imfeat.points(C, n_levels=4, half_levels=1)[:2],
                    'imfeat_points(C, "n_levels", 4, "half_levels", 1)', 2),
}

# Refusals of the commands: name: (imfeat call, Octave statement).
REFUSALS = {
    "velkor_skip": (lambda: imfeat.velkor(P1), "velkor(P1)"),
    "velkor_nan": (lambda: imfeat.velkor([P1, CNAN], skip_orientation=1), "velkor({P1, CNAN}, 4, 8, 1, 1)"),
    "brenvold_bins": (lambda: imfeat.brenvold(P1, num_bins=0, skip_orientation=1), "brenvold(P1, 4, 0, 1, 1)"),
    "tamrisk_nan": (lambda: imfeat.tamrisk(CNAN), "tamrisk(CNAN)"),
    "tamrisk_cap": (lambda: imfeat.tamrisk(C, cap=0), "tamrisk(C, 7, 41, 2, 8, 0, 1, 0)"),
    "tamrisk_offset": (lambda: imfeat.tamrisk(C, angle_offset=np.inf),
                       "tamrisk(C, 7, 41, 2, 8, 0, 1, 0.4, 1/64, Inf)"),
    "quorvane_start": (lambda: imfeat.quorvane(Q, 0, 10, 16, 1, 0), "Quorvane(Q, 0, 10, 16, 1, 0)"),
    "quorvane_value": (lambda: imfeat.quorvane(Q, 1, 10, 8, 1, 0), "Quorvane(Q, 1, 10, 8, 1, 0)"),
    "quorvane_colour_bins": (lambda: imfeat.quorvane(K3, 1, 6, 0, 1, 0), "Quorvane(K3, 1, 6, 0, 1, 0)"),
    "quorvane_planes": (lambda: imfeat.quorvane(np.zeros((20, 20, 4), np.uint8), 1, 6, 4, 1, 0),
                        "Quorvane(zeros(20, 20, 4, 'uint8'), 1, 6, 4, 1, 0)"),
    "quorvane_4d": (lambda: imfeat.quorvane(np.zeros((9, 9, 3, 2), np.uint8), 1, 6, 4, 1, 0),
                    "Quorvane(zeros(9, 9, 3, 2, 'uint8'), 1, 6, 4, 1, 0)"),
    "quorvane_sigma": (lambda: imfeat.quorvane(Q, 1, 10, 0, -1, 0), "Quorvane(Q, 1, 10, 0, -1, 0)"),
    "drimmel_type": (lambda: imfeat.drimmel(C, 2, 1.4, 8, 0.7, 1000, 10, 2),
                     "drimmel(C, 2, 1.4, 8, 0.7, 1000, 10, 2)"),
    "drimmel_s0": (lambda: imfeat.drimmel(C, -1, 1.4, 8, 0.7, 1000, 10, 1),
                   "drimmel(C, -1, 1.4, 8, 0.7, 1000, 10, 1)"),
    "drimmel_empty": (lambda: imfeat.drimmel(np.zeros((0, 5)), 2, 1.4, 8, 0.7, 1000, 10, 1),
                      "drimmel(zeros(0, 5), 2, 1.4, 8, 0.7, 1000, 10, 1)"),
    "drimmel_nan": (lambda: imfeat.drimmel(CNAN, 2, 1.4, 8, 0.7, 1000, 10, 1),
                    "drimmel(CNAN, 2, 1.4, 8, 0.7, 1000, 10, 1)"),
}


def cell_array(arrays):
    """A 1-by-n cell for savemat."""
    cell = np.empty((1, len(arrays)), dtype=object)
    for k, a in enumerate(arrays):
        cell[0, k] = a
    return cell


@pytest.fixture(scope="module")
def octave(tmp_path_factory):
    """Every reference, computed by one octave-cli process on the same inputs."""
    modules = os.environ.get("IMFEAT_OCTAVE_DIR", os.path.join(ROOT, "build", "octave"))
    octave_cli = shutil.which("octave-cli")
    if octave_cli is None or not os.path.exists(os.path.join(modules, "tamrisk.mex")):
        pytest.fail(f"needs octave-cli on PATH and the Octave modules in {modules} (make build)")
    work = tmp_path_factory.mktemp("octave")
    scipy.io.savemat(work / "in.mat", dict(C=C, P1=P1, P2=P2, PS=cell_array([P1, P2, P3]),
                                           MANY=cell_array(MANY), Q=Q, Q0=Q0, K3=K3, K2=K2, B=B,
                                           CNAN=CNAN))
    lines = [f"addpath('{modules}'); load('{work / 'in.mat'}');"]
    for name, (_, statement, n) in CASES.items():
        outs = ", ".join(f"ref_{name}_{k}" for k in range(n))
        if name.startswith("drimmel"):  # prints on the process's standard output, not the console
            lines.append(f"[{outs}] = {statement};")
        else:
            lines.append(f"msg_{name} = evalc('[{outs}] = {statement};');")
    for name, (_, statement) in REFUSALS.items():
        lines.append(f"try, out = {statement}; err_{name}_id = 'none'; err_{name}_text = '';"
                     f" catch e, err_{name}_id = e.identifier; err_{name}_text = e.message; end")
    lines.append(f"save('-v7', '{work / 'out.mat'}', 'ref_*', 'msg_*', 'err_*');")
    (work / "refs.m").write_text("\n".join(lines) + "\n")
    proc = subprocess.Popen([octave_cli, "--norc", "--no-history", "--quiet", "--no-window-system",
                             str(work / "refs.m")], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, cwd=work)
    try:
        out, err = proc.communicate(timeout=600)
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, 9)
            proc.wait()
    if proc.returncode != 0:
        pytest.fail(f"octave-cli failed ({proc.returncode}): {err}")
    refs = scipy.io.loadmat(work / "out.mat")
    # drimmel's two lines per call, in the order of the calls.
    progress = [line for line in out.splitlines(True) if "LMAXSCALE" in line]
    drimmel = [name for name in CASES if name.startswith("drimmel")]
    assert len(progress) == 2 * len(drimmel), out
    stdout = {name: "".join(progress[2 * k:2 * k + 2]) for k, name in enumerate(drimmel)}
    return refs, stdout


def text(value):
    """A char matrix from loadmat as a str ('' for an empty one)."""
    return str(value[0]) if value.size else ""


def same(python, ref):
    """Bit-for-bit equality of an imfeat output with the Octave matrix:
    (n, L) is the L-by-n transpose, (l, M, N) the M-by-N-by-l stack."""
    ref = ref.reshape(ref.shape + (1,) * (python.ndim - ref.ndim))
    ref = ref.T if python.ndim == 2 else np.moveaxis(ref, 2, 0)
    return (python.shape == ref.shape and python.dtype == np.float64
            and np.ascontiguousarray(python).view(np.uint64).tobytes()
            == np.ascontiguousarray(ref, dtype=np.float64).view(np.uint64).tobytes())


@pytest.mark.parametrize("threads", [None, "1"], ids=["all-threads", "one-thread"])
@pytest.mark.parametrize("name", list(CASES))
def test_outputs_equal_octave(octave, name, threads, monkeypatch, capsys):
    refs, stdout = octave
    call, _, n = CASES[name]
    if threads is None:
        monkeypatch.delenv("IMFEAT_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("IMFEAT_NUM_THREADS", threads)
    outs = call()
    outs = outs if isinstance(outs, tuple) else (outs,)
    assert len(outs) == n
    for k, out in enumerate(outs):
        assert same(out, refs[f"ref_{name}_{k}"]), f"output {k + 1}"
    printed = capsys.readouterr().out
    if name.startswith("drimmel"):   # its lines go to the process's standard output in Octave
        assert printed == stdout[name] and "AFTER LMAXSCALE" in printed
    else:
        assert printed == text(refs[f"msg_{name}"])


def test_quiet_returns_the_messages(octave, capsys):
    refs, stdout = octave
    R, messages = imfeat.quorvane(Q, 1, 10, 16, 1, 0, quiet=True)
    assert same(R, refs["ref_quorvane_grey_0"])
    assert "".join(messages) == text(refs["msg_quorvane_grey"]) and len(messages) > 3
    D, messages = imfeat.velkor([P1, P2, P3], skip_orientation=1, quiet=True)
    assert messages == ["CapAndNormalizeFV cannot normalize with norm = 0.0\n"]
    *points, messages = imfeat.drimmel(B, 2, 1.4, 8, 0.7, 10, 10, 0, levels=True, quiet=True)
    assert "".join(messages) == stdout["drimmel_log"]
    assert capsys.readouterr().out == ""


def test_modulo_pi_is_not_kept(octave):
    refs, _ = octave
    imfeat.tamrisk(C, MODULO_PI=1, quiet=True)
    imfeat.velkor(P1, MODULO_PI=0, skip_orientation=1)
    assert same(imfeat.tamrisk(C, quiet=True)[0], refs["ref_tamrisk_0"])
    assert same(imfeat.velkor([P1, P2, P3], skip_orientation=1, quiet=True)[0], refs["ref_velkor_0"])


@pytest.mark.parametrize("name", list(REFUSALS))
def test_refusals_equal_octave(octave, name):
    refs, _ = octave
    with pytest.raises(imfeat.CommandError) as caught:
        REFUSALS[name][0]()
    assert isinstance(caught.value, ValueError)
    assert caught.value.id == text(refs[f"err_{name}_id"])
    # Octave puts the function's name before a MEX module's error text.
    function = REFUSALS[name][1].split("(")[0]
    assert f"{function}: {caught.value}" == text(refs[f"err_{name}_text"])


def test_refusal_keeps_the_messages_before_it():
    _, banner = imfeat.quorvane(Q, 1, 10, 16, 1, 0, quiet=True)
    with pytest.raises(imfeat.CommandError) as caught:
        imfeat.quorvane(Q, 0, 10, 16, 1, 0, quiet=True)
    assert caught.value.id == "Quorvane:badArgument"
    assert caught.value.messages == banner[:2]
    with pytest.raises(imfeat.CommandError) as caught:
        imfeat.quorvane(np.zeros((20, 20, 4), np.uint8), 1, 6, 4, 1, 0, quiet=True)
    assert caught.value.messages[2:] == ["Sorry cannot handle greater than 3 dimensional input images.\n"]
    with pytest.raises(imfeat.CommandError) as caught:
        imfeat.velkor([P1, None], skip_orientation=1)   # None: the missing cell element
    assert caught.value.id.startswith("velkor:") and re.search(r"\b2\b", str(caught.value))


def test_out_of_memory_is_memory_error():
    """tamrisk under an address-space limit, in a process of its own."""
    script = textwrap.dedent("""
        import resource, numpy as np, imfeat
        I = np.random.default_rng(1).random((3000, 3000))
        size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + (300 << 20), resource.RLIM_INFINITY))
        try:
            imfeat.tamrisk(I, quiet=True)
        except MemoryError as e:
            print(type(e).__name__, e.id, str(e))
    """)
    env = dict(os.environ, IMFEAT_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          timeout=300)
    assert re.fullmatch(r"MemoryError tamrisk:outOfMemory (tamrisk: )?out of memory", done.stdout.strip()), \
        done.stderr


def test_gil_is_released_while_computing(monkeypatch):
    """A thread waiting for the GIL runs while the call computes: with a switch
    interval of 1000 s the interpreter hands the GIL over only where it is
    released. One thread and a call of some tenths of a second, so that the
    waiting thread has ample time to be scheduled even on a loaded machine."""
    monkeypatch.setenv("IMFEAT_NUM_THREADS", "1")
    image = np.asfortranarray(np.tile(CAMERA / 255.0, (2, 2)))   # the command's layout: no copy
    go, seen = threading.Event(), []
    in_call = [False]
    worker = threading.Thread(target=lambda: (go.wait(), seen.append(in_call[0])))
    worker.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        go.set()
        in_call[0] = True
        imfeat.tamrisk(image, max_size=25, skip_orientation=0, quiet=True)
        in_call[0] = False
    finally:
        sys.setswitchinterval(interval)
    worker.join()
    assert seen == [True], "the waiting thread ran only after the call"


def test_concurrent_calls_from_two_threads():
    """Two Python threads calling commands at the same time (each call four
    times, the threads in different orders) get the results of the same calls
    made one after the other, to the bit."""
    # Patches of two sizes, so that the two threads need different tables.
    local = np.random.default_rng(5)
    small, large = list(local.random((60, 16, 16))), list(local.random((60, 24, 20)))
    calls = [lambda: imfeat.velkor(small, skip_orientation=1),
             lambda: imfeat.velkor(large, skip_orientation=1),
             lambda: imfeat.tamrisk(C * 255, 7, 25, skip_orientation=0, quiet=True),
             lambda: imfeat.quorvane(Q, 1, 6, 16, 1, 0, quiet=True),
             lambda: imfeat.drimmel(B, 2, 1.4, 5, 0.7, 1, 1, 0, quiet=True)]

    def as_bytes(out):
        outs = out if isinstance(out, tuple) else (out,)
        return [(np.asarray(o).dtype.str, np.asarray(o).shape, np.asarray(o).tobytes()) for o in outs]

    alone = [as_bytes(c()) for c in calls]
    together = [[None] * len(calls) for _ in range(2)]
    errors = []
    start = threading.Barrier(2)

    def run(t):
        try:
            start.wait()
            for i in range(4 * len(calls)):
                k = (i + t) % len(calls)       # the two threads in different orders
                got = as_bytes(calls[k]())
                if together[t][k] is None or got != alone[k]:
                    together[t][k] = got
        except Exception as e:                  # reported below, in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    for t in range(2):
        for k in range(len(calls)):
            assert together[t][k] == alone[k], (t, k)


def canonical(a):
    return np.ascontiguousarray(a)


def strided(a):
    big = np.zeros(a.shape[:1] + (2 * a.shape[1],) + a.shape[2:], a.dtype)
    big[:, ::2] = a
    return big[:, ::2]


# Inputs that are converted, not refused: the same outputs as the plain array.
CONVERSIONS = [
    ("tamrisk Fortran order", lambda f: imfeat.tamrisk(f(C), max_size=15, quiet=True), np.asfortranarray),
    ("tamrisk strided", lambda f: imfeat.tamrisk(f(C), max_size=15, quiet=True), strided),
    ("tamrisk big-endian", lambda f: imfeat.tamrisk(f(C), max_size=15, quiet=True),
     lambda a: a.astype(">f8")),
    ("tamrisk nested list", lambda f: imfeat.tamrisk(f(C), max_size=15, quiet=True), lambda a: a.tolist()),
    ("velkor strided patch", lambda f: imfeat.velkor([f(P2)], skip_orientation=1), strided),
    ("quorvane H x W x 1", lambda f: imfeat.quorvane(f(Q), 1, 6, 16, 1, 0, quiet=True),
     lambda a: a[:, :, None]),
    ("quorvane strided colour", lambda f: imfeat.quorvane(f(K3), 1, 6, 4, 1, 0, quiet=True), strided),
    ("drimmel Fortran order", lambda f: imfeat.drimmel(f(C), 2, 1.4, 4, 0.7, 1000, 10, 1, levels=True,
                                                       quiet=True), np.asfortranarray),
]


@pytest.mark.parametrize("call, convert", [c[1:] for c in CONVERSIONS], ids=[c[0] for c in CONVERSIONS])
def test_converted_inputs_give_the_same_outputs(call, convert):
    expected, got = call(canonical), call(convert)
    expected = expected if isinstance(expected, tuple) else (expected,)
    got = got if isinstance(got, tuple) else (got,)
    for e, g in zip(expected, got):
        if isinstance(e, np.ndarray):
            assert e.shape == g.shape and e.tobytes() == g.tobytes()
        else:
            assert e == g


U8 = CAMERA[:40, :40]
REFUSED = [
    ("tamrisk float32", lambda: imfeat.tamrisk(C.astype(np.float32)), TypeError, "float64.*float32"),
    ("tamrisk int64", lambda: imfeat.tamrisk(C.astype(np.int64)), TypeError, "int64"),
    ("tamrisk uint8", lambda: imfeat.tamrisk(U8), TypeError, "uint8"),
    ("tamrisk complex", lambda: imfeat.tamrisk(C + 0j), TypeError, "complex128"),
    ("tamrisk bool", lambda: imfeat.tamrisk(C > 0.5), TypeError, "bool"),
    ("tamrisk strings", lambda: imfeat.tamrisk([["a", "b"]]), TypeError, "<U1"),
    ("tamrisk 3-D", lambda: imfeat.tamrisk(np.zeros((20, 20, 3))), ValueError, r"2-D.*\(20, 20, 3\)"),
    ("tamrisk 1-D", lambda: imfeat.tamrisk(np.zeros(20)), ValueError, r"\(20,\)"),
    ("tamrisk scalar", lambda: imfeat.tamrisk(3.0), ValueError, r"\(\)"),
    ("velkor float32 patch", lambda: imfeat.velkor([P1, P1.astype(np.float32)], skip_orientation=1),
     TypeError, r"patches\[1\].*float32"),
    ("velkor 3-D patch", lambda: imfeat.velkor(np.zeros((4, 4, 2)), skip_orientation=1), ValueError, "2-D"),
    ("brenvold text", lambda: imfeat.brenvold("abc", skip_orientation=1), TypeError, "float64"),
    ("drimmel uint8", lambda: imfeat.drimmel(U8, 2, 1.4, 8, 0.7, 1000, 10, 1), TypeError, "uint8"),
    ("drimmel 3-D", lambda: imfeat.drimmel(np.zeros((20, 20, 3)), 2, 1.4, 8, 0.7, 1000, 10, 1),
     ValueError, "2-D"),
    ("quorvane float64", lambda: imfeat.quorvane(C, 1, 6, 16, 1, 0), TypeError, "uint8.*float64"),
    ("quorvane int16", lambda: imfeat.quorvane(Q.astype(np.int16), 1, 6, 16, 1, 0), TypeError, "int16"),
    ("quorvane 1-D", lambda: imfeat.quorvane(np.zeros(20, np.uint8), 1, 6, 4, 1, 0), ValueError, r"\(20,\)"),
]


@pytest.mark.parametrize("call, error, pattern", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_bad_arrays_and_options_are_refused(call, error, pattern):
    with pytest.raises(error, match=pattern) as caught:
        call()
    assert not isinstance(caught.value, imfeat.CommandError)


TAMRISK_OPTIONS = ("min_size, max_size, num_cells, num_bins, MODULO_PI, skip_orientation, cap, "
                   "magnitude_threshold, angle_offset")
ARGUMENT_MISTAKES = [
    ("unknown keyword", lambda: imfeat.tamrisk(C, maxsize=25),
     "tamrisk: unknown option maxsize; the options are " + TAMRISK_OPTIONS + " (and the keyword quiet)"),
    ("text option", lambda: imfeat.tamrisk(C, max_size="25"),
     "tamrisk: option max_size must be a number (it is str)"),
    ("list option", lambda: imfeat.velkor(P1, skip_orientation=[1]),
     "velkor: option skip_orientation must be a number (it is list)"),
    ("complex option", lambda: imfeat.brenvold(P1, 4, 8, 1, 1, 1j),
     "brenvold: option cap must be a number (it is complex)"),
    ("given twice", lambda: imfeat.tamrisk(C, 9, min_size=9),
     "tamrisk: min_size is given twice (by position and as a keyword)"),
    ("too many by position", lambda: imfeat.tamrisk(C, 7, 41, 2, 8, 0, 1, 0.4, 0.1, 0, 5),
     "tamrisk: at most 10 arguments by position (I, " + TAMRISK_OPTIONS + "), 11 given"),
    ("no image", lambda: imfeat.tamrisk(max_size=25), "tamrisk: missing required argument I"),
    ("quiet not a switch", lambda: imfeat.tamrisk(C, quiet="yes"),
     "tamrisk: quiet must be True or False (it is str)"),
    ("one required missing", lambda: imfeat.quorvane(Q, start=1, bins=16, sigma=1, antialias=0),
     "quorvane: missing required option stop"),
    ("several required missing", lambda: imfeat.quorvane(Q, 1, 6),
     "quorvane: missing required options bins, sigma, antialias"),
    ("None is not given", lambda: imfeat.drimmel(C, 2, 1.4, 8, 0.7, 1000, 10, None),
     "drimmel: missing required option ip_type"),
    ("points without an image", lambda: imfeat.points(s0=2), "points: missing required argument I"),
    ("points options by position", lambda: imfeat.points(C, 2),
     "points: only the image I is given by position, the options as keywords (2 arguments given by position)"),
    ("points quiet not a switch", lambda: imfeat.points(C, quiet="no"),
     "points: quiet must be True or False (it is str)"),
    ("drimmel unknown keyword", lambda: imfeat.drimmel(C, 2, 1.4, 8, 0.7, 1000, 10, 1, level=True),
     "drimmel: unknown option level; the options are s0, s_k, n_levels, s_ratio, threshold1, "
     "threshold2, ip_type (and the keywords levels, quiet)"),
]


@pytest.mark.parametrize("call, text", [m[1:] for m in ARGUMENT_MISTAKES], ids=[m[0] for m in ARGUMENT_MISTAKES])
def test_argument_mistakes_name_the_option(call, text):
    """A mistake in the arguments is one TypeError line that names the command and the option."""
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == text


def test_options_by_keyword_and_numpy_scalars_are_read():
    """Keywords in any order, numpy scalars and bools are the numbers they hold."""
    want = imfeat.tamrisk(C * 255, 9, 21, 2, 8, 0, 1)
    got = imfeat.tamrisk(I=C * 255, skip_orientation=True, max_size=np.int64(21), min_size=np.float64(9))
    for w, g in zip(want, got):
        assert w.tobytes() == g.tobytes()
    a = imfeat.drimmel(C, 2, 1.4, 5, 0.7, 1000, 10, 1, levels=True, quiet=True)
    b = imfeat.drimmel(C, ip_type=1, threshold2=10, threshold1=1000, s_ratio=0.7, n_levels=5,
                       s_k=1.4, s0=2, quiet=np.bool_(True), levels=1)
    assert len(a) == len(b) == 3 and all(x.tobytes() == y.tobytes() for x, y in zip(a[:2], b[:2]))


def test_readme_example_runs(monkeypatch, capsys):
    """The Python block of the README's "From Python", from the repository folder."""
    readme = open(os.path.join(ROOT, "README.md")).read()
    section = readme.split("## From Python", 1)[1].split("\n## ", 1)[0]
    (code,) = re.findall(r"```python\n(.*?)```", section, flags=re.S)
    monkeypatch.chdir(ROOT)
    names = {}
    exec(code, names)
    assert names["D"].shape == (names["P"].shape[0], 32) and names["P"].shape[1] == 3
    assert names["pts"].shape == (88, 5) and names["L"].shape == (8, 512, 512)
    assert names["R"].shape[1] == 6 and len(names["R"]) > 0
    # tamrisk on 0..255, as the README gives it: no window is emptied.
    assert not (names["D"] == 0).all(axis=1).any()
    out = capsys.readouterr().out
    assert "AFTER LMAXSCALE WE HAVE 88 points" in out and "CapAndNormalizeFV" not in out


def load_setup_script(monkeypatch):
    """setup.py as a module, without running setup()."""
    import importlib.util
    import setuptools
    monkeypatch.setattr(setuptools, "setup", lambda **kw: None)
    found = importlib.util.spec_from_file_location("imfeat_setup_script", os.path.join(ROOT, "setup.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("environ, jobs", [
    ({}, os.cpu_count()),
    ({"CMAKE_BUILD_PARALLEL_LEVEL": "3"}, 3),
    ({"JOBS": "5"}, 5),
    ({"CMAKE_BUILD_PARALLEL_LEVEL": "2", "JOBS": "7"}, 2),
    ({"CMAKE_BUILD_PARALLEL_LEVEL": "", "JOBS": " 4 "}, 4),
], ids=["every core", "cmake's variable", "JOBS", "cmake's first", "blank ignored"])
def test_pip_build_jobs(monkeypatch, environ, jobs):
    """pip's build runs as many jobs as CMAKE_BUILD_PARALLEL_LEVEL, else JOBS, says."""
    assert load_setup_script(monkeypatch).build_jobs(environ) == jobs


@pytest.mark.parametrize("environ", [{"JOBS": "0"}, {"CMAKE_BUILD_PARALLEL_LEVEL": "four"}, {"JOBS": "-2"}])
def test_pip_build_jobs_refused(monkeypatch, environ):
    with pytest.raises(SystemExit, match="must be a positive whole number"):
        load_setup_script(monkeypatch).build_jobs(environ)
