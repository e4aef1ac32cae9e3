#!/usr/bin/env python3
"""Start-up benchmark of the program's window: time from exec to the page's first paint, and the
memory of the program and all its descendants (web processes included) at that moment.

    app/bench/first_paint.py [--runs N] [--exe <build>/app/vantrel]

Runs itself under `xvfb-run -a dbus-run-session` when no display is set. Every call uses a fresh
HOME and XDG folders: the first run starts with nothing on disk (cold), the others reuse what it
left (warm). The first paint is the window layer's debug line "first paint", written once the
first loaded page has painted content and the next animation frame has begun. Memory is
the sum of Pss from /proc/<pid>/smaps_rollup over the process tree, read as soon as that line
arrives.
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


def direct_children(pid):
    kids = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids.extend(int(k) for k in f.read().split())
    except OSError:
        pass
    return kids


def in_group(pgid):
    names = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        if int(rest[2]) == pgid and rest[0] != "Z":
            names.append(name_of(int(entry)))
    return names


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

    web_at = [None]

    def web_watch():
        # When the page's process first shows up: the time before it is the program's own start-up.
        while web_at[0] is None and not painted.is_set():
            for kid in direct_children(proc.pid):
                if name_of(kid).startswith("WebKitWebProc"):
                    web_at[0] = time.monotonic()
            time.sleep(0.002)

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    w = threading.Thread(target=web_watch, daemon=True)
    w.start()
    painted.wait(timeout_s)
    result = {"paint_s": None, "mb": None, "parts": {}, "settled_mb": None, "exit": None,
              "web_s": None}
    if paint_at[0] is not None:
        result["paint_s"] = paint_at[0] - start
        if web_at[0] is not None:
            result["web_s"] = web_at[0] - start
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
    # Helpers get a moment to see their parent gone; whatever of its group stays is killed and named.
    result["left_behind"] = []
    for _ in range(40):
        result["left_behind"] = in_group(proc.pid)
        if not result["left_behind"]:
            break
        time.sleep(0.05)
    if result["left_behind"]:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    result["log"] = lines
    return result


def page_ms(lines):
    for line in lines:
        if PAINT_LINE in line and 'page_ms="' in line:
            return line.split('page_ms="', 1)[1].split('"', 1)[0]
    return "?"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--exe", default=default_exe())
    ap.add_argument("--runs", type=int, default=6, help="runs in all, the first cold (default 6)")
    ap.add_argument("--timeout", type=float, default=30.0, help="bound on one run's first paint")
    ap.add_argument("--settle", type=float, default=2.0,
                    help="seconds after the paint for a second memory reading")
    ap.add_argument("--keep-logs", action="store_true", help="print each run's output")
    ap.add_argument("--no-compositing", action="store_true",
                    help="for comparison: WebKit's own WEBKIT_DISABLE_COMPOSITING_MODE=1")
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
        if args.no_compositing:
            env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        print(f"program: {args.exe}" + (" (compositing off)" if args.no_compositing else ""))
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
            web = f"page process at {r['web_s']:.3f} s, " if r["web_s"] is not None else ""
            print(f"run {i + 1} ({kind}): first paint {r['paint_s']:.3f} s ({web}"
                  f"page's own clock {page_ms(r['log'])} ms), "
                  f"memory {r['mb']:.1f} MB ({parts}), {args.settle:g} s later "
                  f"{r['settled_mb']:.1f} MB, exit {r['exit']}"
                  + (f", left behind: {' '.join(r['left_behind'])}" if r["left_behind"] else ""),
                  flush=True)
            if args.keep_logs:
                for line in r["log"]:
                    print("    " + line)
        warm = [r for r in results[1:] if r["paint_s"] is not None]
        if not warm:
            print("no warm run painted")
            return 2
        webs = [r["web_s"] for r in warm if r["web_s"] is not None]
        if webs:
            print(f"median of warm runs: page process started at {statistics.median(webs):.3f} s")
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
