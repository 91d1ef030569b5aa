#!/usr/bin/python3
"""Start-up time: from launch to the first frame of the main window that shows the page's
content, the program against a bare GTK + WebKitGTK program showing a small page in a sandboxed
web context (the floor), in interleaved pairs on the test desktop.

Usage (inside the test desktop): scripts/with-desktop bench/startup.py [BUILD_DIR] [RUNS]
       [--no-model]

The program runs on a profile prepared once (a later start, main window shown, a custom Whisper
model selected so that a model load starts at every launch and the settings page is shown).
With --no-model the profile has no model: the program shows its first onboarding page. Both
pages tell their native side when their content is rendered; both then log the monotonic time of
the next frame their window paints ("First content frame"), and also of the first frame after
the page loaded ("First frame", still blank in the program). A figure is that time minus the
launch time; the ratio is the median of the per-pair ratios.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from rendering import program_rendering

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ap = argparse.ArgumentParser(description="Start-up to the first content frame against its floor.")
ap.add_argument("build", nargs="?", default=os.path.join(root, "build", "release"))
ap.add_argument("runs", nargs="?", type=int, default=10, help="pairs (default 10)")
ap.add_argument("--no-model", action="store_true", help="a profile without a model")
opts = ap.parse_args()
build, runs = opts.build, opts.runs
velmo = os.path.join(build, "src", "velmo")
floor = os.path.join(build, "bench", "bench_startup_floor")
model = None if opts.no_model else os.path.join(build, "fixtures", "whisper_tiny.bin")
FIRST = "First frame of 'main' at "
CONTENT = "First content frame of 'main' at "


def first_frames(argv, env, timeout=60):
    """Launches argv; returns milliseconds from launch to its first frame and to its first
    content frame, then ends it."""
    start = time.monotonic_ns() / 1e6
    p = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, bufsize=1)
    try:
        deadline = time.monotonic() + timeout
        first = None
        seen = []
        for line in p.stdout:
            seen = (seen + [line])[-20:]
            at = line.find(FIRST)
            if at >= 0 and first is None:
                first = float(line[at + len(FIRST):].split()[0]) - start
            at = line.find(CONTENT)
            if at >= 0:
                return first, float(line[at + len(CONTENT):].split()[0]) - start
            if time.monotonic() > deadline:
                break
        code = p.poll()
        ended = "still running" if code is None else f"ended with {code}"
        raise RuntimeError(f"{argv[0]} showed no content frame ({ended}); its last lines:\n"
                           + "".join(seen))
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
    # The floor draws its page as the program draws its own.
    return program_rendering(env)


def summary(xs):
    return f"min {min(xs):7.1f}  median {statistics.median(xs):7.1f}  max {max(xs):7.1f} ms"


def pair_ratio(ours, bare):
    return statistics.median(a / b for a, b in zip(ours, bare))


def main():
    for f in (velmo, floor):
        if not os.access(f, os.X_OK):
            sys.exit(f"build {f} first (cmake --build --preset release)")
    base = tempfile.mkdtemp(prefix="velmo-startup-")
    try:
        env = profile(base)
        app = os.path.join(base, "data", "com.tarvikstudios.velmo")
        os.makedirs(os.path.join(app, "models"), exist_ok=True)
        if model and os.path.exists(model):
            shutil.copy(model, os.path.join(app, "models", "bench-model.bin"))
        # A first start writes the store; then the main window is asked to show at every start.
        first_frames([velmo], env)
        time.sleep(0.5)
        store = os.path.join(app, "settings_store.json")
        with open(store) as f:
            data = json.load(f)
        data["settings"]["start_hidden"] = False
        data["settings"]["selected_model"] = "bench-model" if model and os.path.exists(model) else ""
        with open(store, "w") as f:
            json.dump(data, f)
        first_frames([floor], env)  # warm both once
        first_frames([velmo], env)
        ours, bare = [], []
        for i in range(runs):
            # Interleaved pairs, each pair in the other order than the one before.
            if i % 2 == 0:
                bare.append(first_frames([floor], env))
                ours.append(first_frames([velmo], env))
            else:
                ours.append(first_frames([velmo], env))
                bare.append(first_frames([floor], env))
        ours_content, bare_content = [c for _, c in ours], [c for _, c in bare]
        ours_first, bare_first = [f for f, _ in ours], [f for f, _ in bare]
        print(f"floor (GTK + WebKitGTK, small page), first content frame: {summary(bare_content)}")
        what = "onboarding, no model" if model is None else "main window, model load"
        print(f"velmo ({what}), first content frame:".ljust(59) + summary(ours_content))
        print(f"floor, first frame after load:                             {summary(bare_first)}")
        print(f"velmo, first frame after load (still blank):               {summary(ours_first)}")
        print(f"velmo, from its first frame to its first content frame: median "
              f"{statistics.median(c - f for f, c in ours):.1f} ms")
        print(f"first content frame: median of {runs} per-pair ratios "
              f"{pair_ratio(ours_content, bare_content):.2f} (target at most 1.5)")
        print(f"first frame after load: median of per-pair ratios "
              f"{pair_ratio(ours_first, bare_first):.2f}")
    finally:
        shutil.rmtree(base, ignore_errors=True)


main()
