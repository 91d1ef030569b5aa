#!/usr/bin/python3
"""Start-up time: from launch to the main window's first frame, the program against a bare GTK +
WebKitGTK program showing one blank page (the floor), alternating, on the test desktop.

Usage (inside the test desktop): scripts/with-desktop bench/startup.py [BUILD_DIR] [RUNS]

The program runs on a profile prepared once (a later start, main window shown, a custom Whisper
model selected so that a model load starts at every launch). Both report the monotonic time of
their first frame after the page loaded; the figure is that time minus the launch time.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "release")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
velmo = os.path.join(build, "src", "velmo")
floor = os.path.join(build, "bench", "bench_startup_floor")
model = os.path.join(build, "fixtures", "whisper_tiny.bin")
MARK = "First frame of 'main' at "


def first_frame(argv, env, timeout=60):
    """Launches argv; returns milliseconds from launch to its first frame line, then ends it."""
    start = time.monotonic_ns() / 1e6
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, bufsize=1)
    try:
        deadline = time.monotonic() + timeout
        for line in p.stdout:
            at = line.find(MARK)
            if at >= 0:
                return float(line[at + len(MARK):].split()[0]) - start
            if time.monotonic() > deadline:
                break
        raise RuntimeError(f"{argv[0]} showed no first frame")
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def profile(base):
    env = dict(os.environ)
    for d in ("run", "data", "state", "cache", "config"):
        os.makedirs(os.path.join(base, d), exist_ok=True)
    os.chmod(os.path.join(base, "run"), 0o700)
    env.update(XDG_RUNTIME_DIR=os.path.join(base, "run"), XDG_DATA_HOME=os.path.join(base, "data"),
               XDG_STATE_HOME=os.path.join(base, "state"), XDG_CACHE_HOME=os.path.join(base, "cache"),
               XDG_CONFIG_HOME=os.path.join(base, "config"), VELMO_LOG="info,desktop=debug")
    env.pop("VELMO_MODEL_BASE_URL", None)
    return env


def main():
    for f in (velmo, floor):
        if not os.access(f, os.X_OK):
            sys.exit(f"build {f} first (cmake --build --preset release)")
    base = tempfile.mkdtemp(prefix="velmo-startup-")
    try:
        env = profile(base)
        app = os.path.join(base, "data", "com.tarvikstudios.velmo")
        os.makedirs(os.path.join(app, "models"), exist_ok=True)
        if os.path.exists(model):
            shutil.copy(model, os.path.join(app, "models", "bench-model.bin"))
        # A first start writes the store; then the main window is asked to show at every start.
        first_frame([velmo], env)
        time.sleep(0.5)
        store = os.path.join(app, "settings_store.json")
        with open(store) as f:
            data = json.load(f)
        data["settings"]["start_hidden"] = False
        data["settings"]["selected_model"] = "bench-model" if os.path.exists(model) else ""
        with open(store, "w") as f:
            json.dump(data, f)
        first_frame([floor], env)  # warm both once
        first_frame([velmo], env)
        ours, bare = [], []
        for _ in range(runs):
            bare.append(first_frame([floor], env))
            ours.append(first_frame([velmo], env))
        fmt = lambda xs: f"min {min(xs):7.1f}  median {statistics.median(xs):7.1f}  max {max(xs):7.1f} ms"
        print(f"floor (GTK + WebKitGTK, blank page): {fmt(bare)}")
        print(f"velmo (main window, model load):     {fmt(ours)}")
        print(f"ratio of medians: {statistics.median(ours) / statistics.median(bare):.2f} (target 1.5)")
    finally:
        shutil.rmtree(base, ignore_errors=True)


main()
