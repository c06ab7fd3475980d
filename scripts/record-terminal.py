#!/usr/bin/env python3
"""Records what real programs write to an 80 x 24 xterm-256color terminal, for the terminal
emulator's differential tests (tests/vt/recordings/).

Each recording runs one program on a fresh pseudo-terminal with scripted keystrokes and short
pauses, and keeps the raw bytes the program wrote. The environment is neutral: HOME is an empty
temporary directory, the shell reads no startup files and prompts with "$ ", and files shown are
made up here, so nothing of this machine ends up in a recording. A recording stops while the
program still shows its screen (the program is then killed unrecorded), so the final screen is
worth comparing.

    scripts/record-terminal.py [NAME ...]     (default: every recording)

Needs bash, less, vim, htop, tmux, man-db and git. The tests never re-record.
"""
import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

COLUMNS, ROWS = 80, 24
OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "vt", "recordings")

ESC = b"\x1b"
UP, DOWN, RIGHT, LEFT = ESC + b"[A", ESC + b"[B", ESC + b"[C", ESC + b"[D"
BACKSPACE = b"\x7f"
ENTER = b"\r"


def ctrl(letter):
    return bytes([ord(letter.upper()) & 0x1F])


# Queries the terminal answers without knowing its screen, with the terminal's own answers, so
# that programs behave as they would in it (vim chooses its colours by the background's).
ANSWERS = {
    b"\x1b[c": b"\x1b[?62;22c",
    b"\x1b[>c": b"\x1b[>1;10;0c",
    b"\x1b[5n": b"\x1b[0n",
    b"\x1b]10;?\x07": b"\x1b]10;rgb:d3d3/d7d7/cfcf\x07",
    b"\x1b]11;?\x07": b"\x1b]11;rgb:1b1b/1d1d/2121\x07",
}


class Session:
    """One program on a pseudo-terminal; everything it writes is kept."""

    def __init__(self, argv, env, cwd):
        self.output = bytearray()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            if not data:
                return
            before = len(self.output)
            self.output += data
            # Queries that end in what just came (one may have begun in the previous read).
            start = max(0, before - 8)
            window = bytes(self.output[start:])
            for query, answer in ANSWERS.items():
                at = window.find(query)
                while at != -1:
                    if start + at + len(query) > before:
                        os.write(self.fd, answer)
                    at = window.find(query, at + 1)

    def wait_for(self, text, timeout=5.0):
        end = time.monotonic() + timeout
        while text not in self.output and time.monotonic() < end:
            self.pump(0.05)
        if text not in self.output:
            raise RuntimeError(f"timed out waiting for {text!r}")

    def settle(self, quiet=0.3, timeout=5.0):
        """Reads until the program has written nothing for `quiet` seconds."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            before = len(self.output)
            self.pump(quiet)
            if len(self.output) == before:
                return

    def type(self, keys, pause=0.03):
        """Sends `keys` one key at a time, as a person types."""
        for key in keys:
            os.write(self.fd, key if isinstance(key, bytes) else key.encode())
            self.pump(pause)
        self.settle()

    def stop(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        return bytes(self.output)


def keys(text):
    return list(text)


def environment(home):
    return {
        "HOME": home,
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "TERM": "xterm-256color",
        "LANG": "C.UTF-8",
        "LC_ALL": "C.UTF-8",
        "PS1": "$ ",
        "SHELL": "/bin/bash",
        "INPUTRC": "/dev/null",
        "HISTFILE": "/dev/null",
        "TMUX_TMPDIR": home,
        "MANPAGER": "less",
        "PAGER": "less",
        "COLUMNS": str(COLUMNS),
        "LINES": str(ROWS),
        "USER": "rec",
        "LOGNAME": "rec",
    }


BASH = ["bash", "--norc", "--noprofile", "-i"]


def numbered_lines(path, count, width=60):
    with open(path, "w") as f:
        for i in range(1, count + 1):
            words = " ".join(["lorem", "ipsum", "dolor", "sit", "amet"][: 1 + i % 5])
            f.write(f"line {i:03d} {words}".ljust(12 + (i * 7) % width).rstrip() + "\n")


def shell(home):
    return Session(BASH, environment(home), home)


# ---- The recordings ----


def record_bash(home):
    """Line editing: insert in the middle, delete backwards and forwards, history."""
    s = shell(home)
    s.wait_for(b"$ ")
    s.type(keys("echo abcdef"))
    s.type([LEFT] * 3 + [BACKSPACE] * 2)
    s.type(keys("XY"))
    s.type([ENTER])
    s.type(keys("echo one two three") + [ENTER])
    s.type([UP, UP])
    s.type([ctrl("a")] + [RIGHT] * 5 + [ESC + b"[3~"] * 4)  # Delete at the cursor
    s.type(keys("new "))
    s.type([ENTER])
    s.type([UP] + [ctrl("w")] + keys("done") + [ctrl("e")])
    return s.stop()


def record_less(home):
    """less forwards, backwards by page and by line (reverse index), and a search."""
    numbered_lines(os.path.join(home, "file.txt"), 120)
    s = shell(home)
    s.wait_for(b"$ ")
    s.type(keys("less file.txt") + [ENTER])
    s.settle(0.5)
    s.type([b" ", b" "])
    s.type([b"b"])
    s.type([b"k"] * 4)
    s.type([b"j"])
    s.type(keys("/line 04") + [ENTER])
    s.settle(0.5)
    return s.stop()


def record_vim(home):
    """vim scrolling (scrolling regions), insert, and a Visual selection left on show."""
    numbered_lines(os.path.join(home, "file.txt"), 80)
    s = shell(home)
    s.wait_for(b"$ ")
    s.type(keys("vim -u NONE -i NONE -N -n file.txt") + [ENTER])
    s.settle(1.0)
    s.type([ctrl("e")] * 3)
    s.type([ctrl("d")])
    s.type([ctrl("y")] * 2)
    s.type([ctrl("u")])
    s.type(keys("5Go") + keys("inserted in vim") + [ESC])
    s.type(keys("3GOabove") + [ESC])
    s.type(keys("jwv") + [b"j"] * 3 + [b"e"])
    s.settle(0.5)
    return s.stop()


def record_htop(home):
    """htop's header meters and process list (one made-up process)."""
    sleeper = subprocess.Popen(["sleep", "1000"])
    try:
        s = Session(["htop", "-p", str(sleeper.pid)], environment(home), home)
        s.settle(1.5)
        s.type([b"\x1bOB"])  # down: the selection bar moves
        s.settle(1.0)
        return s.stop()
    finally:
        sleeper.kill()
        sleeper.wait()


def tmux_session(home, env):
    conf = os.path.join(home, "tmux.conf")
    with open(conf, "w") as f:
        f.write("set -g status-left '[rec] '\n")
        f.write("set -g status-right ''\n")
        f.write("set -g default-command \"env PS1='$ ' bash --norc --noprofile\"\n")
        f.write("set -g history-limit 100\n")
    return Session(["tmux", "-f", conf, "-L", "rec", "new-session"], env, home)


def record_tmux(home):
    """tmux with two side-by-side panes and one below, each with a shell."""
    s = tmux_session(home, environment(home))
    try:
        s.settle(1.0)
        s.type(keys("echo left pane") + [ENTER])
        s.type([ctrl("b"), b"%"])
        s.settle(0.5)
        s.type(keys("printf '\\033[1;32mright\\033[0m pane\\n'") + [ENTER])
        s.type([ctrl("b"), b'"'])
        s.settle(0.5)
        s.type(keys("seq 1 30") + [ENTER])
        s.settle(0.5)
        return s.stop()
    finally:
        subprocess.run(["tmux", "-L", "rec", "kill-server"], env=environment(home),
                       stderr=subprocess.DEVNULL)


def record_tmux_acs(home):
    """tmux in the C locale: pane borders in DEC special graphics."""
    env = dict(environment(home), LANG="C", LC_ALL="C")
    s = tmux_session(home, env)
    try:
        s.settle(1.0)
        s.type(keys("echo one") + [ENTER])
        s.type([ctrl("b"), b"%"])
        s.settle(0.5)
        s.type([ctrl("b"), b'"'])
        s.settle(0.5)
        s.type(keys("echo three") + [ENTER])
        return s.stop()
    finally:
        subprocess.run(["tmux", "-L", "rec", "kill-server"], env=env, stderr=subprocess.DEVNULL)


# Every kind of capability the xterm-256color entry has that changes the screen, written by tput
# as the entry spells it.
TERMINFO_SCRIPT = r"""
tput clear; printf 'top line'
tput cup 2 0; printf 'row two: abcdefghij'; tput cup 2 9; tput ich 3; printf 'XYZ'
tput cup 2 20; tput dch 2; tput cup 2 4; tput dch1; tput ich1
tput cup 3 0; printf 'erase me please'; tput cup 3 6; tput ech 3
tput cup 4 0; tput rep 61 30; tput rep 120 3
tput cup 5 0; tput smacs; printf 'lqqqqwqqk'; tput cup 6 0; printf 'x    x  x'
tput cup 7 0; printf 'mqqqqvqqj `afgjknotuy~'; tput rmacs; printf ' plain'
tput cup 8 0; printf 'r8'; tput cup 9 0; printf 'r9'; tput cup 10 0; printf 'r10'
tput cup 11 0; printf 'r11'; tput cup 12 0; printf 'r12'; tput cup 13 0; printf 'r13'
tput cup 14 0; printf 'r14'
tput csr 8 13; tput cup 13 0; printf 'region bottom\nscrolled'
tput cup 8 0; tput ri; printf 'after ri'
tput cup 10 0; tput il 2; printf 'inserted'; tput cup 12 0; tput dl 1; tput il1; tput dl1
tput indn 2; tput rin 1; tput cup 12 0; tput ind; tput ind; printf 'after ind'
tput csr 0 23
tput cup 15 0; printf 'a\tb\tc'; tput cup 15 4; tput hts; tput cup 16 0; printf '\tT'
tput cup 15 4; tput tbc; tput cup 16 10; printf '\tU'; tput cup 16 40; tput cbt; printf 'V'
tput cup 17 0; printf 'insert mode'; tput cup 17 0; tput smir; printf '>>'; tput rmir
tput cup 18 0; tput bold; printf 'bold'; tput sgr0; printf ' '; tput dim; printf 'dim'
tput sgr0; tput sitm; printf ' italic'; tput ritm; tput smul; printf ' under'; tput rmul
tput rev; printf ' rev'; tput sgr0; tput smso; printf ' so'; tput rmso; tput blink
printf ' blink'; tput sgr0; tput invis; printf ' invis'; tput sgr0; tput smxx; printf ' strike'
tput sgr0; tput cup 19 0; tput setaf 196; printf '196'; tput setab 21; printf ' on 21'
tput op; printf ' '; tput setaf 9; printf 'bright'; tput setab 3; tput el; tput sgr0
tput cup 20 0; tput sc; tput cup 0 60; printf 'saved'; tput rc; printf '<-restored'
tput cup 21 0; printf 'el1 test line'; tput cup 21 5; tput el1; tput cup 21 9; tput el
tput smcup; printf 'on the alternate screen'; tput rmcup
tput civis; tput cnorm; tput cup 1 0; tput hpa 10; printf 'hpa'; tput vpa 1; tput cub 3
tput cuf 5; tput cuu 1; tput cud 1; printf '.'; tput home; tput cud1; tput nel; printf 'nel'
tput cup 22 0; printf '%80s' 'full line ends at the edge'; printf 'wrapped'
tput cup 23 20; tput ed; tput cup 1 30; tput el1
"""


def record_terminfo(home):
    """The entry's capabilities, one after another, as tput writes them."""
    with open(os.path.join(home, "caps.sh"), "w") as f:
        f.write(TERMINFO_SCRIPT)
    s = shell(home)
    s.wait_for(b"$ ")
    s.type(keys("sh caps.sh") + [ENTER])
    s.settle(1.0)
    return s.stop()


def record_man(home):
    """A manual page through man and less: bold and underlined words."""
    s = shell(home)
    s.wait_for(b"$ ")
    s.type(keys("man true") + [ENTER])
    s.settle(1.5)
    s.type([b" "])
    s.type([b"k"] * 2)
    return s.stop()


def record_colors(home):
    """ls --color and git log --graph --color in made-up directories."""
    work = os.path.join(home, "work")
    os.makedirs(os.path.join(work, "docs"))
    os.makedirs(os.path.join(work, "src"))
    for name in ["README.md", "notes.txt", "archive.tar.gz", "photo.png"]:
        open(os.path.join(work, name), "w").close()
    run = os.path.join(work, "run.sh")
    with open(run, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(run, 0o755)
    os.symlink("README.md", os.path.join(work, "link"))
    git_env = dict(environment(home), GIT_AUTHOR_NAME="Rec", GIT_AUTHOR_EMAIL="rec@example.invalid",
                   GIT_COMMITTER_NAME="Rec", GIT_COMMITTER_EMAIL="rec@example.invalid",
                   GIT_CONFIG_NOSYSTEM="1")
    git = lambda *args, date: subprocess.run(
        ["git", *args], cwd=work, check=True, stdout=subprocess.DEVNULL,
        env=dict(git_env, GIT_AUTHOR_DATE=date, GIT_COMMITTER_DATE=date))
    git("init", "-q", "-b", "main", date="2024-01-01T10:00:00Z")
    git("add", "README.md", date="2024-01-01T10:00:00Z")
    git("commit", "-q", "-m", "First commit", date="2024-01-01T10:00:00Z")
    git("checkout", "-q", "-b", "feature", date="2024-01-02T10:00:00Z")
    git("add", "notes.txt", date="2024-01-02T10:00:00Z")
    git("commit", "-q", "-m", "Add notes", date="2024-01-02T10:00:00Z")
    git("checkout", "-q", "main", date="2024-01-03T10:00:00Z")
    git("add", "run.sh", date="2024-01-03T10:00:00Z")
    git("commit", "-q", "-m", "Add the run script", date="2024-01-03T10:00:00Z")
    git("merge", "-q", "--no-edit", "feature", date="2024-01-04T10:00:00Z")
    git("tag", "v1.0", date="2024-01-04T10:00:00Z")
    s = Session(BASH, git_env, work)
    s.wait_for(b"$ ")
    s.type(keys("ls --color=always") + [ENTER])
    s.type(keys("git --no-pager log --graph --oneline --decorate --color=always --all") + [ENTER])
    s.type(keys("git --no-pager log -1 --stat --color=always --date=iso") + [ENTER])
    return s.stop()


WIDE_TEXT = "\n".join([
    "CJK: 中文字符 テスト 한국어 ＡＢＣ",
    "marks: e\u0301 a\u0308 n\u0303 o\u0302\u0323 x\u20dd",
    "emoji: \U0001F600 \U0001F680 \u231A \u2705 ok",
    "mixed: 中a文b字c",
    "zero width: a\u200bb c\u200dd",
    "hangul jamo: \u1100\u1161\u11a8",
    "edge: " + "x" * 73 + "中文",
    "end",
]) + "\n"


def record_wide(home):
    """Wide (CJK, emoji) and combining characters, and a wide character at the right edge."""
    with open(os.path.join(home, "wide.txt"), "w", encoding="utf-8") as f:
        f.write(WIDE_TEXT)
    s = shell(home)
    s.wait_for(b"$ ")
    s.type(keys("cat wide.txt") + [ENTER])
    return s.stop()


def color_text():
    out = []
    for base in (0, 16, 52, 88, 124, 160, 196, 220):
        out.append("".join(f"\x1b[38;5;{base + i}m{base + i:>4}" for i in range(0, 36, 3)) + "\x1b[0m")
    out.append("".join(f"\x1b[48;5;{i}m  " for i in range(16, 52)) + "\x1b[0m")
    out.append("".join(f"\x1b[38;2;{i * 8};{255 - i * 8};128m#" for i in range(32)) + "\x1b[0m")
    out.append("".join(f"\x1b[48;2;{i * 8};64;{255 - i * 8}m " for i in range(32)) + "\x1b[0m")
    out.append("".join(f"\x1b[38:2::{i * 8}:200:{i * 4}m*" for i in range(32)) + "\x1b[0m colon")
    out.append("\x1b[38:5:208mcolon 208\x1b[0m \x1b[48:5:22m bg 22 \x1b[0m \x1b[38:2:10:20:30mcolon rgb\x1b[0m")
    out.append("\x1b[1mbold\x1b[0m \x1b[2mdim\x1b[0m \x1b[3mitalic\x1b[0m \x1b[4munder\x1b[0m "
               "\x1b[5mblink\x1b[0m \x1b[7minverse\x1b[0m \x1b[9mstrike\x1b[0m \x1b[1;7;31;42mall\x1b[0m")
    out.append("\x1b[38;5;30mnot black\x1b[0m \x1b[38;5;1;1mbold red\x1b[22m plain\x1b[0m "
               "\x1b[31;38;2;1;2;3mrgb wins\x1b[39m default\x1b[0m")
    out.append("\x1b[97;104mbright\x1b[0m \x1b[91mred\x1b[0m \x1b[>4;1mno change")
    return "\n".join(out) + "\n"


def record_colors256(home):
    """256-colour and 24-bit colour, in the ';' and ':' forms, and the attributes."""
    with open(os.path.join(home, "colors.txt"), "w", encoding="utf-8") as f:
        f.write(color_text())
    s = shell(home)
    s.wait_for(b"$ ")
    s.type(keys("cat colors.txt") + [ENTER])
    return s.stop()


RECORDINGS = {
    "bash": record_bash,
    "less": record_less,
    "vim": record_vim,
    "htop": record_htop,
    "tmux": record_tmux,
    "tmux_acs": record_tmux_acs,
    "terminfo": record_terminfo,
    "man": record_man,
    "colors": record_colors,
    "wide": record_wide,
    "colors256": record_colors256,
}


def main(names):
    os.makedirs(OUT_DIR, exist_ok=True)
    for name in names or RECORDINGS:
        home = tempfile.mkdtemp(prefix="rec-")
        try:
            data = RECORDINGS[name](home)
        finally:
            shutil.rmtree(home, ignore_errors=True)
        path = os.path.join(OUT_DIR, name + ".raw")
        with open(path, "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes -> {os.path.relpath(path)}")


if __name__ == "__main__":
    main(sys.argv[1:])
