#!/usr/bin/env python3
"""Start-up benchmark of the program's window: time from exec to the page's first paint, and the
memory of the program and all its descendants (web processes included) at that moment.

    app/bench/first_paint.py [--runs N] [--exe <build>/app/vantrel]

Runs itself under `xvfb-run -a dbus-run-session` when no display is set. Every call uses a fresh
HOME and XDG folders: the first run starts with nothing on disk (cold), the others reuse what it
left (warm). The first paint is the window layer's debug line "first paint", written once the
first loaded page has put two animation frames on screen. Memory is the sum of Pss from
/proc/<pid>/smaps_rollup over the process tree, read as soon as that line arrives.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAINT_TARGET_S = 0.35
MEMORY_TARGET_MB = 250.0  # 10^6 bytes
PAINT_LINE = "vantrel_lib::window: first paint"


def default_exe():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    for name in ("build-bench-window", "build"):
        path = os.path.join(root, name, "app", "vantrel")
        if os.access(path, os.X_OK):
            return path
    return None


def children_of():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces or parentheses; the fields after it are fixed.
        rest = stat[stat.rfind(")") + 2:].split()
        kids.setdefault(int(rest[1]), []).append(int(entry))
    return kids


def tree(root):
    kids = children_of()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def memory(root):
    parts = {}
    for pid in tree(root):
        name = name_of(pid)
        parts[name] = parts.get(name, 0) + pss_kib(pid)
    return sum(parts.values()) * 1024 / 1e6, {k: v * 1024 / 1e6 for k, v in parts.items()}


def one_run(exe, env, timeout_s, settle_s):
    lines = []
    painted = threading.Event()
    paint_at = [None]
    start = time.monotonic()
    proc = subprocess.Popen(["stdbuf", "-oL", exe], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True, text=True, errors="replace")

    def reader():
        for line in proc.stdout:
            if paint_at[0] is None and PAINT_LINE in line:
                paint_at[0] = time.monotonic()
                painted.set()
            lines.append(line.rstrip("\n"))
        painted.set()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    painted.wait(timeout_s)
    result = {"paint_s": None, "mb": None, "parts": {}, "settled_mb": None, "exit": None}
    if paint_at[0] is not None:
        result["paint_s"] = paint_at[0] - start
        result["mb"], result["parts"] = memory(proc.pid)
        time.sleep(settle_s)
        result["settled_mb"], _ = memory(proc.pid)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        result["exit"] = proc.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        result["exit"] = "killed after SIGTERM went unanswered for 10 s"
        proc.wait()
    t.join(5)
    # Anything the program left behind in its group (it should leave nothing).
    try:
        os.killpg(proc.pid, signal.SIGKILL)
        result["left_behind"] = True
    except ProcessLookupError:
        result["left_behind"] = False
    result["log"] = lines
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default=default_exe())
    ap.add_argument("--runs", type=int, default=6, help="runs in all, the first cold (default 6)")
    ap.add_argument("--timeout", type=float, default=30.0, help="bound on one run's first paint")
    ap.add_argument("--settle", type=float, default=2.0,
                    help="seconds after the paint for a second memory reading")
    ap.add_argument("--keep-logs", action="store_true", help="print each run's output")
    args = ap.parse_args()
    if not args.exe or not os.access(args.exe, os.X_OK):
        sys.exit("no program to start: give --exe <build>/app/vantrel")
    if args.runs < 2:
        sys.exit("--runs must be at least 2 (one cold, one warm)")

    if not os.environ.get("DISPLAY") and not os.environ.get("VANTREL_BENCH_INNER"):
        env = dict(os.environ, VANTREL_BENCH_INNER="1")
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"]
        if shutil.which("dbus-run-session"):
            cmd += ["dbus-run-session", "--"]
        cmd += [sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
        os.execvpe(cmd[0], cmd, env)

    home = tempfile.mkdtemp(prefix="vantrel-first-paint-")
    try:
        runtime = os.path.join(home, "run")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ)
        env.pop("VANTREL_BENCH_INNER", None)
        env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "XDG_RUNTIME_DIR": runtime,
            "VANTREL_LOG": "warn,vantrel_lib::window=debug",
            "NO_COLOR": "1",
        })
        print(f"program: {args.exe}")
        print(f"targets: first paint <= {PAINT_TARGET_S:.2f} s warm, "
              f"memory in all <= {MEMORY_TARGET_MB:.0f} MB (Pss, 10^6 bytes)", flush=True)
        results = []
        for i in range(args.runs):
            r = one_run(args.exe, env, args.timeout, args.settle)
            results.append(r)
            kind = "cold" if i == 0 else "warm"
            if r["paint_s"] is None:
                print(f"run {i + 1} ({kind}): no first paint within {args.timeout:.0f} s; "
                      f"exit {r['exit']}")
                for line in r["log"][-20:]:
                    print("    " + line)
                continue
            parts = ", ".join(f"{k} {v:.1f}" for k, v in sorted(r["parts"].items(),
                                                                key=lambda kv: -kv[1]))
            print(f"run {i + 1} ({kind}): first paint {r['paint_s']:.3f} s, "
                  f"memory {r['mb']:.1f} MB ({parts}), {args.settle:g} s later "
                  f"{r['settled_mb']:.1f} MB, exit {r['exit']}"
                  + (", processes left behind" if r["left_behind"] else ""), flush=True)
            if args.keep_logs:
                for line in r["log"]:
                    print("    " + line)
        warm = [r for r in results[1:] if r["paint_s"] is not None]
        if not warm:
            print("no warm run painted")
            return 2
        paint = statistics.median(r["paint_s"] for r in warm)
        mb = statistics.median(r["mb"] for r in warm)
        peak = max(r["mb"] for r in results if r["mb"] is not None)
        print(f"median of {len(warm)} warm runs: first paint {paint:.3f} s "
              f"(target {PAINT_TARGET_S:.2f} s: {'met' if paint <= PAINT_TARGET_S else 'MISSED'}), "
              f"memory {mb:.1f} MB (target {MEMORY_TARGET_MB:.0f} MB: "
              f"{'met' if mb <= MEMORY_TARGET_MB else 'MISSED'}); largest memory of any run "
              f"{peak:.1f} MB")
        return 0 if len(warm) == args.runs - 1 else 2
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
