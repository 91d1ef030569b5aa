#!/usr/bin/python3
"""The cost of a recording with the overlay shown, against the same program idle, on the test
desktop.

Starts the program as the idle benchmark does (fake tray host, hidden, past its onboarding, no
model loaded), lets it settle, then takes interleaved pairs of equal periods: idle, then
recording (started and cancelled from a second launch, `--toggle-transcription` and `--cancel`,
so the overlay shows its recording state and the microphone is open). Speech plays into the
virtual microphone during both periods (unless --silence), so the sound server's own work is the
same in each. Per
process (the program, its web process, its network process) the CPU time is taken as a share of
one core; each figure is the median over the pairs of recording minus idle.

Usage: scripts/with-desktop /usr/bin/python3 bench/recording_cost.py [--pairs 5] [--seconds 10]
       [--settle 30] [--build build/release]"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")

# The process tree, stopping and the test profile are the idle benchmark's.
from idle_cost import descendants, fresh_profile, stop  # noqa: E402


def thread_ticks(pid):
    """For the program's own threads, "main: <thread name>" -> CPU ticks."""
    out = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = "main: " + ("(main thread)" if t == str(pid) else
                           stat[stat.index("(") + 1:stat.rindex(")")])
        fields = stat[stat.rindex(")") + 2:].split()
        out[name] = out.get(name, 0) + int(fields[11]) + int(fields[12])
    return out


def cpu_ticks(pid, by_thread=False):
    """Process name -> CPU ticks (user + system) of the program and everything it started; with
    `by_thread` also the program's threads by name."""
    out = thread_ticks(pid) if by_thread else {}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        name = "main" if p == pid else name
        out[name] = out.get(name, 0) + int(fields[11]) + int(fields[12])
    return out


def period(pid, seconds, by_thread):
    """Per process, its share of one core over `seconds`, in percent."""
    before, start = cpu_ticks(pid, by_thread), time.monotonic()
    time.sleep(seconds)
    after, elapsed = cpu_ticks(pid, by_thread), time.monotonic() - start
    return {n: (after[n] - before.get(n, 0)) / TICKS / elapsed * 100 for n in after}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--settle", type=float, default=30)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--threads", action="store_true",
                    help="also the program's threads by name (threads that ended are left out)")
    ap.add_argument("--silence", action="store_true", help="play nothing into the microphone")
    ap.add_argument("--perf", help="a folder for `perf record` profiles of the first recording")
    args = ap.parse_args()
    velmo = os.path.join(args.build, "src", "velmo")
    if not os.access(velmo, os.X_OK):
        sys.exit(f"{velmo} is missing: cmake --build --preset release")
    if not os.environ.get("DISPLAY") or not os.environ.get("PULSE_SERVER"):
        sys.exit("run inside scripts/with-desktop")

    profile, env = fresh_profile('{"settings": {"audio_feedback": false}}', prefix="velmo-rec-")
    speech = os.path.join(profile, "speech.wav")
    subprocess.run(["/usr/bin/espeak-ng", "-w", speech,
                    "Hello, this is a recording with the overlay shown, and it goes on for a "
                    "while so that the level meter has something to show."], check=True)
    sink = os.environ.get("VELMO_MIC_SINK", "micfeed")

    watcher = os.path.join(ROOT, "tests", "support", "fake_status_notifier_watcher.py")
    host = subprocess.Popen(["/usr/bin/python3", watcher], stdout=subprocess.PIPE, text=True)
    feeder = None
    try:
        if host.stdout.readline().strip() != "WATCHER ready":
            sys.exit("the fake tray host did not start")
        program = subprocess.Popen([velmo, "--start-hidden"], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            if "registered" not in host.stdout.readline():
                sys.exit("the program's tray icon did not register")
            if not args.silence:
                feeder = subprocess.Popen(
                    ["sh", "-c", f'while :; do paplay -d {sink} "{speech}"; done'],
                    start_new_session=True)
            time.sleep(args.settle)
            idle, recording = [], []
            for _ in range(args.pairs):
                idle.append(period(program.pid, args.seconds, args.threads))
                subprocess.run([velmo, "--toggle-transcription"], env=env, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1)  # the overlay shown, its fade-in over
                profilers = []
                if args.perf and not recording:
                    os.makedirs(args.perf, exist_ok=True)
                    for p in descendants(program.pid):
                        profilers.append(subprocess.Popen(
                            ["perf", "record", "-q", "-F", "499", "-p", str(p), "-o",
                             os.path.join(args.perf, f"{p}.data"), "--", "sleep",
                             str(args.seconds)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL))
                recording.append(period(program.pid, args.seconds, args.threads))
                for p in profilers:
                    p.wait()
                subprocess.run([velmo, "--cancel"], env=env, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(2)  # the overlay hidden, the stream closed
        finally:
            stop(program)
        names = sorted(set().union(*idle, *recording), key=lambda n: (n != "main", n))
        print(f"{args.pairs} pairs of {args.seconds:.0f} s, share of one core in %")
        print(f"  {'process':<26} {'idle':>7} {'recording':>10} {'above idle':>11}")
        total_idle = [sum(v for n, v in p.items() if ":" not in n) for p in idle]
        total_rec = [sum(v for n, v in p.items() if ":" not in n) for p in recording]
        for n in names:
            i = [p.get(n, 0.0) for p in idle]
            r = [p.get(n, 0.0) for p in recording]
            d = [b - a for a, b in zip(i, r)]
            if ":" in n and max(i + r) < 0.005:
                continue  # a thread that did nothing in either period
            print(f"  {n[:26]:<26} {statistics.median(i):7.2f} {statistics.median(r):10.2f} "
                  f"{statistics.median(d):11.2f}")
        d = [b - a for a, b in zip(total_idle, total_rec)]
        print(f"  {'all':<26} {statistics.median(total_idle):7.2f} "
              f"{statistics.median(total_rec):10.2f} {statistics.median(d):11.2f}")
        print("targets above idle: main at most 5 %, all at most 10 %")
    finally:
        if feeder is not None:
            os.killpg(feeder.pid, signal.SIGTERM)
            feeder.wait()
        stop(host)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
