#!/usr/bin/env python3
"""An installed copy updates itself and comes back: the test build is installed into a temporary
prefix and started from its .desktop entry's command line; its first quiet check finds an overdue
required release on a local HTTPS feed, the page installs it by itself, and the same process
restarts from the new folder, which then checks the feed again. Needs a display (skipped without)."""

import argparse
import base64
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import test_key  # noqa: E402


def fail(why, log=None):
    print("FAILED:", why)
    if log and os.path.exists(log):
        print(open(log).read()[-6000:])
    sys.exit(1)


def wait_for(what, check, bound, log):
    """Polls a condition the program's progress makes true, up to a bound: the program and the feed
    are other processes that signal nothing, so their state can only be read again."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.1)
    fail("timed out waiting for " + what, log)


class Feed:
    def __init__(self, script, port, ca_dir, work):
        self.p = subprocess.Popen(["python3", script, "--port", str(port), "--ca-dir", ca_dir, "--work", work],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.p.stdout.readline() or "{}")
        if not ready.get("ready"):
            fail("the feed did not start")

    def send(self, cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def push(self, path, **extra):
        self.send({"op": "push", "method": "GET", "path": path, **extra})

    def count(self, path):
        return self.send({"op": "count", "method": "GET", "path": path})["count"]

    def stop(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def install(args, prefix):
    defs = {
        "CMAKE_INSTALL_PREFIX": prefix, "VANTREL_PROGRAM": args.program, "VANTREL_SIDE_PROGRAMS": "",
        "VANTREL_ENGINE_ROOT": args.engine_root, "VANTREL_ENGINE_LAUNCHER": args.engine_launcher,
        "VANTREL_PACKAGING": args.packaging, "VANTREL_ICON": args.icon, "VANTREL_VERSION": "0.1.23",
        "VANTREL_IDENTIFIER": "com.orbelen.trafficgenerator",
        "VANTREL_PRODUCT_NAME": "Sorvik - Orbelen Bandwidth Generator",
    }
    cmd = ["cmake"] + [f"-D{k}={v}" for k, v in defs.items()] + ["-P", args.install_script]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def make_package(folder, work):
    stage = os.path.join(work, "stage")
    shutil.copytree(folder, stage, symlinks=True)
    with open(os.path.join(stage, "release"), "w") as f:
        f.write("0.2.0\n")
    package = os.path.join(work, "package.tar")
    subprocess.run(["tar", "--format=ustar", "-C", stage, "-cf", package] + sorted(os.listdir(stage)), check=True)
    return package


def main():
    ap = argparse.ArgumentParser()
    for name in ["program", "install-script", "packaging", "engine-root", "engine-launcher", "icon", "standin",
                 "ca-dir", "port", "key"]:
        ap.add_argument("--" + name, required=True)
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display; skipped")
        return

    work = tempfile.mkdtemp(prefix="vantrel-installed-")
    prefix = os.path.join(work, "prefix")
    folder = os.path.join(prefix, "lib", "vantrel")
    log = os.path.join(work, "program.log")
    program = None
    feed = None
    try:
        install(args, prefix)
        package = make_package(folder, work)
        feed = Feed(args.standin, args.port, args.ca_dir, os.path.join(work, "feed"))
        base = f"https://127.0.0.1:{args.port}"
        manifest = {
            "version": "0.2.0", "notes": "", "pub_date": "2026-12-01T10:00:00Z",
            "required": {"minimum_version": "0.2.0", "by": "2020-01-01T00:00:00Z"},
            "platforms": {"linux-x86_64": {"url": base + "/pkg", "signature": test_key.sign(args.key, package)}},
        }
        feed.push("/updates/stable/latest.json", body=json.dumps(manifest))
        feed.push("/pkg", body_file=package)
        # The restarted copy is the release: nothing newer is left for it.
        feed.push("/updates/stable/latest.json", body=json.dumps({**manifest, "version": "0.1.23"}))

        home = os.path.join(work, "home")
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "share"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=os.path.join(home, "run"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        entry = open(os.path.join(prefix, "share", "applications", "com.orbelen.trafficgenerator.desktop")).read()
        exec_line = next(line[5:] for line in entry.splitlines() if line.startswith("Exec="))
        with open(log, "w") as out:
            program = subprocess.Popen(shlex.split(exec_line), env=env, stdout=out, stderr=subprocess.STDOUT)

        wait_for("the package download", lambda: feed.count("/pkg") == 1, 120, log)
        wait_for("the restarted copy's check", lambda: feed.count("/updates/stable/latest.json") == 2, 120, log)
        if program.poll() is not None:
            fail(f"the program ended with {program.returncode}", log)
        exe = os.readlink(f"/proc/{program.pid}/exe")
        if exe != os.path.join(folder, "vantrel"):
            fail("the process runs " + exe, log)
        if open(os.path.join(folder, "release")).read().strip() != "0.2.0":
            fail("the installed folder is not the release", log)
        if sorted(os.listdir(os.path.join(prefix, "lib"))) != ["vantrel"]:
            fail("something was left beside the installed folder: " + str(os.listdir(os.path.join(prefix, "lib"))), log)
        data = os.path.join(env["XDG_DATA_HOME"], "com.orbelen.trafficgenerator", "history.db")
        if not os.path.exists(data):
            fail("the history is gone", log)
        engine = subprocess.run([os.path.join(folder, "traffic-engine"), "--version"], capture_output=True, text=True)
        if not engine.stdout.startswith("iperf 3."):
            fail("the new folder's engine does not start: " + engine.stdout + engine.stderr, log)
        program.send_signal(signal.SIGTERM)
        if program.wait(timeout=30) != 0:
            fail(f"the restarted program ended with {program.returncode}", log)
        program = None
        print("ok")
    finally:
        if program and program.poll() is None:
            program.kill()
        if feed:
            feed.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
