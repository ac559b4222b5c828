#!/usr/bin/env python3
"""Ctrl-C in an interactive Octave stops a long call of each command.

An Octave started on a pseudo-terminal runs a long call, as a person would
type it; once the call computes (its worker threads have started: the test
reads the process's thread count, so it never guesses with a sleep) the test
presses Ctrl-C. The prompt and the "<command>: interrupted" error must come
back within 1 s (the module notices within a fraction of that), the output
variable must be unassigned, the error's identifier "<command>:interrupted",
and a small call made before and after must give the same bits. Then 50
interrupted calls in the same process must leave its memory flat.

usage: octave_ctrl_c_test.py OCTAVE_CLI MODULE_DIR
"""
import os
import pty
import re
import select
import sys
import termios
import time

OCTAVE, MODULES = sys.argv[1], sys.argv[2]
PROMPT = b"PROMPT> "
BOUND = 1.0  # seconds from Ctrl-C to the prompt and the error

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


class Octave:
    def __init__(self):
        env = dict(os.environ, IMFEAT_NUM_THREADS="4", TERM="dumb")
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            # No line editing and no echo: what the test reads is only what
            # Octave prints (Ctrl-C still sends SIGINT through the terminal).
            attrs = termios.tcgetattr(0)
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(0, termios.TCSANOW, attrs)
            os.execvpe(OCTAVE, [OCTAVE, "--norc", "--no-history", "--quiet",
                                "--no-window-system", "--interactive",
                                "--no-line-editing"], env)
        self.out = b""
        self.read_until(re.compile(rb">\s*$"), 60)
        self.run("PS1('PROMPT> '); more off; addpath('%s');" % MODULES)

    def read_until(self, pattern, timeout):
        """Reads until pattern (bytes or regex) is in the output; False on timeout."""
        end = time.monotonic() + timeout
        found = lambda: (pattern.search(self.out) if hasattr(pattern, "search")
                         else pattern in self.out)
        while not found():
            left = end - time.monotonic()
            if left <= 0:
                return False
            r, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if r:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    return False
                if not chunk:
                    return False
                self.out += chunk
        return True

    def send(self, line):
        self.out = b""
        os.write(self.fd, (line + "\n").encode())

    def run(self, line, timeout=600):
        """Runs a line to its prompt; returns what it printed."""
        self.send(line)
        if not self.read_until(PROMPT, timeout):
            raise RuntimeError("no prompt after %r: %r" % (line, self.out[-500:]))
        return self.out.decode(errors="replace")

    def value(self, expression):
        """The text printed for a numeric expression, after a marker."""
        text = self.run("printf('VALUE<%%s>\\n', num2str(%s));" % expression)
        m = re.search(r"VALUE<([^>]*)>", text)
        return m.group(1) if m else None

    def status(self, field):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise RuntimeError("no %s in the status of %d" % (field, self.pid))

    def interrupt_call(self, call, command):
        """Starts call, presses Ctrl-C once it computes; returns the seconds
        from Ctrl-C to the prompt, and what was printed."""
        base = self.status("Threads")
        self.send(call)
        end = time.monotonic() + 300
        while self.status("Threads") <= base:
            if time.monotonic() > end:
                raise RuntimeError("%s never started its threads" % command)
            # Keep the output flowing while waiting (the call prints nothing).
            r, _, _ = select.select([self.fd], [], [], 0.002)
            if r:
                self.out += os.read(self.fd, 65536)
            if PROMPT in self.out:
                raise RuntimeError("%s ended before it was interrupted: %r"
                                   % (command, self.out[-500:]))
        start = time.monotonic()
        os.write(self.fd, b"\x03")
        if not self.read_until(PROMPT, 600):
            raise RuntimeError("no prompt after Ctrl-C in %s" % command)
        return time.monotonic() - start, self.out.decode(errors="replace")

    def close(self):
        try:
            os.write(self.fd, b"exit\n")
            os.waitpid(self.pid, 0)
        except OSError:
            pass


# Each command on an input large enough to take many seconds, and a small
# call whose result must be the same before and after the interrupted ones.
SETUP = """
rand('seed', 7); randn('seed', 7);
Q = uint8(floor(16 * rand(1500, 2000)));
I = rand(1500, 2000);
P = cell(1, 300); for k = 1:300, P{k} = rand(300, 300); end
q = uint8(floor(16 * rand(40, 50))); i = rand(60, 70);
small = @() {Quorvane(q, 1, 6, 16, 1, 1), tamrisk(i, 7, 21, 2, 8, 0, 0), drimmel(i, 1.5, 1.4, 4, 0.7, 0.001, 0.001, 0), velkor({i(1:20, 1:20)}, 4, 8, 1, 1)};
S0 = small();
"""
CALLS = [
    ("Quorvane", "R = Quorvane(Q, 1, 60, 16, 1, 1);"),
    ("tamrisk", "R = tamrisk(I, 7, 201, 2, 8, 0, 0);"),
    ("drimmel", "R = drimmel(I, 1.5, 1.4, 12, 0.7, 0.001, 0.001, 0);"),
    ("velkor", "R = velkor(P, 4, 8, 1, 1);"),
]

octave = Octave()
try:
    for line in SETUP.strip().splitlines():
        text = octave.run(line)
        if "error" in text:
            raise RuntimeError("setting up: %s" % text)
    for command, call in CALLS:
        octave.run("clear R;")
        seconds, text = octave.interrupt_call(call, command)
        print("%s: prompt %.3f s after Ctrl-C" % (command, seconds), flush=True)
        if seconds > BOUND:
            fail("%s: the prompt came back %.3f s after Ctrl-C" % (command, seconds))
        if "error: %s: interrupted" % command not in text:
            fail("%s: no interrupted error in %r" % (command, text[-400:]))
        if octave.value("exist('R')") != "0":
            fail("%s: R was assigned" % command)
        ident = octave.run("e = lasterror(); printf('ID<%s>\\n', e.identifier);")
        if "ID<%s:interrupted>" % command not in ident:
            fail("%s: the identifier is not %s:interrupted: %r" % (command, command, ident))
        if octave.value("isequal(small(), S0)") != "1":
            fail("%s: the next call differs from an uninterrupted one" % command)

    # Memory: 50 interrupted calls (a few first, so that the heap has grown to
    # its working size), then the resident size must not have grown.
    call = "R = Quorvane(Q(1:600, 1:800), 1, 40, 16, 1, 1);"
    for _ in range(5):
        octave.interrupt_call(call, "Quorvane")
    before = octave.status("VmRSS")
    for n in range(50):
        _, text = octave.interrupt_call(call, "Quorvane")
        if "error: Quorvane: interrupted" not in text:
            fail("call %d of 50 was not interrupted: %r" % (n + 1, text[-300:]))
            break
    after = octave.status("VmRSS")
    print("resident memory: %d kB before, %d kB after 50 interrupted calls" % (before, after),
          flush=True)
    # One leaked band buffer per call would be megabytes each time.
    if after - before > 20 * 1024:
        fail("memory grew by %d kB over 50 interrupted calls" % (after - before))
    if octave.value("isequal(small(), S0)") != "1":
        fail("after 50 interrupted calls the small call differs")
except RuntimeError as e:
    fail(str(e))
finally:
    octave.close()

if failures:
    sys.exit(1)
print("all interrupted calls ended as they should")
