#!/usr/bin/python3
"""The idle cost of the whole program against its floor, on the test desktop.

Starts the program with a fake tray host (so that it starts hidden: main window hidden, overlay
hidden) on a profile past its onboarding with no model loaded, lets it settle, then counts over
a period, for the program and every process it started (web, network and sandbox processes):
  - CPU time (user + system) as a share of one core,
  - wake-ups: voluntary context switches of all threads, per second,
  - memory at the end.
Then (or before: the order alternates) the floor, on its own over a period as long: a bare GTK +
WebKitGTK program laid out as the program is (sandbox on, two hidden views on a small local page
sharing one web process). Each runs alone, so neither holds pages of the libraries both map on
the other's behalf. Memory is shown as PSS (shared pages split among the processes using them),
USS (private pages) and RSS. The settling time lets the web
processes finish their start-up work (the script engine collects and sweeps what loading the
pages left behind for about half a minute). Pairs run one after the other; the memory figure is
the median of the per-pair ratios.

Usage: scripts/with-desktop /usr/bin/python3 bench/idle_cost.py [--seconds 60] [--settle 40]
       [--pairs 3] [--threads] [--build build/release]"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from rendering import program_rendering

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")


def children_of():
    """Parent pid -> child pids, for every process."""
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def descendants(pid):
    tree = children_of()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(tree.get(p, []))
    return out


def threads(pid):
    """Thread id -> voluntary context switches so far, for every thread of the process."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        out[int(task)] = int(line.split()[1])
        except OSError:
            continue
    return out


def snapshot(pid):
    """Per process: name, CPU ticks (of all its threads, ended ones too), thread switches."""
    out = {}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                stat = f.read()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            out[p] = (name, int(fields[11]) + int(fields[12]), threads(p))
        except (OSError, ValueError):
            continue
    return out


def memory_kb(pid):
    """PSS, USS (private) and RSS of a process, in kB."""
    values = {"Pss:": 0, "Private_Clean:": 0, "Private_Dirty:": 0, "Rss:": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key = line.split(maxsplit=1)[0]
                if key in values:
                    values[key] = int(line.split()[1])
    except OSError:
        pass
    return (values["Pss:"], values["Private_Clean:"] + values["Private_Dirty:"], values["Rss:"])


def measure(roots, seconds, step=0.5):
    """For each root process and everything it started, over the same `seconds`: per process its
    CPU share and wake-ups per second, and its memory at the end.

    Wake-ups are summed per thread over short steps, so threads that come and go are counted
    for the steps they lived through."""
    first = {r: snapshot(r) for r in roots}
    previous = dict(first)
    wakeups = {r: {} for r in roots}
    end = time.monotonic() + seconds
    while True:
        time.sleep(max(0.0, min(step, end - time.monotonic())))
        for r in roots:
            now = snapshot(r)
            for p, (_, _, tids) in now.items():
                before = previous[r].get(p, (None, 0, {}))[2]
                wakeups[r][p] = wakeups[r].get(p, 0) + sum(
                    n - before.get(tid, 0) for tid, n in tids.items())
            previous[r] = now
        if time.monotonic() >= end:
            break
    results = {}
    for r in roots:
        rows = []
        for p, (name, cpu, _) in sorted(previous[r].items()):
            c0 = first[r][p][1] if p in first[r] else 0
            rows.append((name, (cpu - c0) / TICKS / seconds * 100, wakeups[r].get(p, 0) / seconds,
                         memory_kb(p)))
        total = (sum(x[1] for x in rows), sum(x[2] for x in rows),
                 tuple(sum(x[3][i] for x in rows) for i in range(3)))
        results[r] = (rows, total)
    return results


def report(title, rows, total):
    print(title)
    for name, cpu, wakeups, (pss, uss, rss) in rows + [("all",) + total]:
        print(f"  {name:<18} cpu {cpu:6.3f} %  wake-ups {wakeups:6.2f}/s  pss {pss / 1024:6.1f}  "
              f"uss {uss / 1024:6.1f}  rss {rss / 1024:6.1f} MiB")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--settle", type=int, default=40)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--threads", action="store_true", help="list the program's threads by name")
    args = ap.parse_args()
    velmo = os.path.join(args.build, "src", "velmo")
    floor = os.path.join(args.build, "bench", "bench_idle_floor")
    for binary in (velmo, floor):
        if not os.access(binary, os.X_OK):
            sys.exit(f"{binary} is missing: cmake --build --preset release")
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("run inside scripts/with-desktop")

    watcher = os.path.join(ROOT, "tests", "support", "fake_status_notifier_watcher.py")
    host = subprocess.Popen(["/usr/bin/python3", watcher], stdout=subprocess.PIPE, text=True)
    ratios = {"pss": [], "uss": [], "rss": []}
    try:
        if host.stdout.readline().strip() != "WATCHER ready":
            sys.exit("the fake tray host did not start")
        for pair in range(1, args.pairs + 1):
            ours, base = run_pair(args, velmo, floor, host, pair)
            for i, key in enumerate(("pss", "uss", "rss")):
                ratios[key].append(ours[2][i] / base[2][i])
    finally:
        stop(host)
    m = {k: statistics.median(v) for k, v in ratios.items()}
    print(f"memory over {args.pairs} pair(s), median of the per-pair ratios: pss {m['pss']:.2f} x "
          f"the floor (target at most 1.2), uss {m['uss']:.2f} x, rss {m['rss']:.2f} x")
    print("  per pair, pss: " + ", ".join(f"{r:.2f}" for r in ratios["pss"]) + "; uss: " +
          ", ".join(f"{r:.2f}" for r in ratios["uss"]))


def fresh_profile(settings="{}", prefix="velmo-idle-"):
    """A profile past its onboarding: a settings store holding `settings` (not a first run, so
    with a tray host the program starts hidden) and a model file that cannot be loaded (no model
    is loaded)."""
    profile = tempfile.mkdtemp(prefix=prefix)
    env = dict(os.environ)
    for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_RUNTIME_DIR", "run")):
        env[var] = os.path.join(profile, sub)
        os.makedirs(env[var], mode=0o700)
    env.pop("VELMO_LOG", None)
    # No model server: a download the start-up may begin ends at once (no model is loaded).
    env["VELMO_MODEL_BASE_URL"] = "http://127.0.0.1:9"
    app = os.path.join(env["XDG_DATA_HOME"], "com.tarvikstudios.velmo")
    os.makedirs(os.path.join(app, "models"))
    with open(os.path.join(app, "settings_store.json"), "w") as f:
        f.write(settings)
    with open(os.path.join(app, "models", "idle.bin"), "wb") as f:
        f.write(b"not a model")
    # The floor draws its pages as the program draws its own.
    return profile, program_rendering(env)


def thread_groups(pid):
    """Thread name -> count, for every process from `pid` down."""
    groups = {}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                process = f.read().strip()
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/comm") as f:
                    name = f"{process}: {f.read().strip()}"
                groups[name] = groups.get(name, 0) + 1
        except OSError:
            continue
    return groups


def wait_registered(host):
    """Skips what the host said of an earlier program going away, up to the new icon."""
    while True:
        words = host.stdout.readline().split()
        if not words:
            sys.exit("the program's tray icon did not register")
        if words[1:2] == ["registered"]:
            return


def run_alone(args, binary, env, host, tray):
    """One side of a pair on its own: started, settled and measured with the other not running,
    so that neither holds pages of libraries the other maps (which would move part of its
    memory into the other's share)."""
    process = subprocess.Popen([binary] + (["--start-hidden"] if tray else []), env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if tray:
            wait_registered(host)
        time.sleep(args.settle)
        result = measure([process.pid], args.seconds)[process.pid]
        groups = thread_groups(process.pid) if args.threads and tray else {}
    finally:
        stop(process)
    return result, groups


def run_pair(args, velmo, floor, host, pair):
    """One pair: the program and the floor one after the other (in turn first), each measured
    over the same length of time."""
    profile, env = fresh_profile()
    try:
        if pair % 2:
            (rows, ours), groups = run_alone(args, velmo, env, host, True)
            (base_rows, base), _ = run_alone(args, floor, env, host, False)
        else:
            (base_rows, base), _ = run_alone(args, floor, env, host, False)
            (rows, ours), groups = run_alone(args, velmo, env, host, True)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    report(f"Pair {pair}. Velmo, idle and hidden, over {args.seconds} s (memory in MiB):", rows,
           ours)
    report(f"Floor: GTK + WebKitGTK, two views sharing one web process, over {args.seconds} s:",
           base_rows, base)
    print(f"memory: pss {ours[2][0] / base[2][0]:.2f} x the floor, "
          f"uss {ours[2][1] / base[2][1]:.2f} x, rss {ours[2][2] / base[2][2]:.2f} x")
    print(f"cpu: {ours[0]:.3f} % of one core (target at most 0.5 %), "
          f"wake-ups {ours[1]:.2f}/s (target at most 2)")
    if groups:
        print(f"threads: {sum(groups.values())}")
        for name, n in sorted(groups.items(), key=lambda e: (-e[1], e[0])):
            print(f"  {n:4d}  {name}")
    sys.stdout.flush()
    return ours, base

if __name__ == "__main__":
    main()
