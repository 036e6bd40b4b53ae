#!/usr/bin/env python3
"""Runs ttyfeed, the floor and the peers against the stand-in device, interleaved, and
prints a table of medians and paired ratios. A benchmark, not a test: it asserts no time.
A run whose commands did not all arrive whole and in order, or that sent a command before
the reply to the one before, counts as failed, not as fast.

    run.py --build DIR [--rounds N] [--only WORKLOAD,...] [--programs PROGRAM,...] [--before TTYFEED]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LOAD_BUFFER = 10 * 1024 * 1024
MEASURE = None  # the measure launcher, from the command line


def short_commands(count):
    body = b"".join(b"SET %05d=%d~" % (i, i % 7) for i in range(count))
    return b"v1:" + body


def few_terminators(size, commands):
    piece = (size - 3) // commands
    body = b"".join(b"D" * (piece - 1) + b"~" for _ in range(commands))
    return (b"v1:" + body).ljust(size, b"T")


WORKLOADS = [
    # name, bytes, what it shows
    ("short-20000", short_commands(20000), "per-command overhead (the main figure)"),
    ("1-KiB", short_commands(100)[:1024], "memory of a small run"),
    ("10-MiB-few", few_terminators(LOAD_BUFFER, 16), "load and scan"),
    ("over-10-MiB", few_terminators(LOAD_BUFFER + 65536, 16), "the streamed path"),
    ("empty", b"", "start-up"),
]


def programs(build, floor, before=None):
    # Another build of the tool, run without options beside this one, paired: what a change
    # costs a run that does not use it.
    earlier = [("ttyfeed before", lambda f, d: [before, f, d])] if before else []
    return earlier + [
        ("ttyfeed", lambda f, d: [os.path.join(build, "ttyfeed"), f, d]),
        # The log asked for, to a file beside the command file: appended to, run after run.
        ("ttyfeed --log", lambda f, d: [os.path.join(build, "ttyfeed"), "--log", f + ".log", f, d]),
        # Every byte the device sent, to a file beside the command file.
        ("ttyfeed --replies", lambda f, d: [os.path.join(build, "ttyfeed"), "--replies", f + ".replies", f, d]),
        # The pauses given as 0: the exchange as it is without them.
        ("ttyfeed -c 0 -d 0", lambda f, d: [os.path.join(build, "ttyfeed"), "-c", "0", "-d", "0", f, d]),
        # Each reply read until its end: the stand-in's "OK\r\n" in one read, judged in place.
        ("ttyfeed --until", lambda f, d: [os.path.join(build, "ttyfeed"), "--until", "OK\\r\\n", f, d]),
        ("floor", lambda f, d: [floor, "read", f, d]),
        ("floor-mmap", lambda f, d: [floor, "mmap", f, d]),
        # Debian's own Python, which python3-serial serves.
        ("pyserial", lambda f, d: ["/usr/bin/python3", os.path.join(HERE, "pyserial_feed.py"), f, d]),
        ("shell", lambda f, d: ["bash", os.path.join(HERE, "shell_feed.sh"), f, d]),
    ]


# The shell loop reads its input a byte at a time: minutes for the large files.
SKIP = {("shell", "10-MiB-few"), ("shell", "over-10-MiB")}


def command_count(data):
    stream = data[3:]
    last = stream.rfind(b"~")
    return 0 if last < 0 else stream[: last + 1].count(b"~")


# One long command: a sparse file whose only terminator is its last byte, sent to /dev/null,
# beside a floor that reads the same file once. Twice the size should take twice the time.
LONG_COMMANDS = [
    ("long-512-MiB", 512 << 20),
    ("long-1-GiB", 1 << 30),
]


def write_long_command(path, size):
    with open(path, "wb") as f:
        f.write(b"v1:")
        f.truncate(size - 1)
        f.seek(size - 1)
        f.write(b"~")


def run_long(rounds, build, work, only):
    chosen = [(n, size) for n, size in LONG_COMMANDS if not only or n in only]
    contenders = [
        ("ttyfeed", lambda f: [os.path.join(build, "ttyfeed"), f, "/dev/null"]),
        ("cat (floor)", lambda f: ["cat", f]),
    ]
    for name, size in chosen:
        path = os.path.join(work, name + ".cmd")
        write_long_command(path, size)
        runs = {p: [] for p, _ in contenders}
        for _ in range(rounds):
            for program, argv_for in contenders:
                runs[program].append(measured(argv_for(path)))
        os.remove(path)
        print(f"{name}: done", file=sys.stderr)
        print(f"\n### {name}: one command of {size:,} bytes, sent to /dev/null\n")
        print("| program | runs ok | wall median | wall vs cat | CPU median | peak RSS |")
        print("|---|---|---|---|---|---|")
        floor = runs["cat (floor)"]
        for program, samples in runs.items():
            ratio = statistics.median(s[0] / f[0] for s, f in zip(samples, floor))
            print(f"| {program} | {sum(1 for s in samples if s[3])}/{len(samples)} "
                  f"| {statistics.median(s[0] for s in samples) * 1e3:.1f} ms | {ratio:.2f}x "
                  f"| {statistics.median(s[1] for s in samples) * 1e3:.1f} ms | {max(s[2] for s in samples) / 1024:.2f} MiB |")


# A spaced command: each byte on its own, drained, then the pause. What it costs the tool per
# byte, in system calls and CPU, beside the time a byte takes on a line (10 bits a byte).
SPACED = ("spaced-100", short_commands(100), "1")


def run_spaced(rounds, build, standin, work, only):
    name, data, pause_ms = SPACED
    if only and name not in only:
        return
    path = os.path.join(work, name + ".cmd")
    with open(path, "wb") as f:
        f.write(data)
    tool = os.path.join(build, "ttyfeed")
    contenders = [
        ("ttyfeed", lambda f, d: [tool, f, d]),
        (f"ttyfeed --char-delay {pause_ms}", lambda f, d: [tool, "--char-delay", pause_ms, f, d]),
    ]
    runs = {program: [] for program, _ in contenders}
    for _ in range(rounds):
        for program, argv_for in contenders:
            runs[program].append(run_once(standin, argv_for, path))
    sent = len(command_stream(data))
    print(f"{name}: done", file=sys.stderr)
    print(f"\n### {name}: {sent:,} bytes in {command_count(data)} commands, each byte on its own\n")
    print("| program | runs ok | wall median | wall / byte | CPU median | CPU / byte | syscalls / byte |")
    print("|---|---|---|---|---|---|---|")
    tops = {}
    for program, argv_for in contenders:
        trace = os.path.join(work, "trace")
        run_once(standin, argv_for, path, trace)
        calls = syscalls(trace)
        tops[program] = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
        samples = runs[program]
        wall = statistics.median(r[0] for r in samples)
        cpu = statistics.median(r[1] for r in samples)
        print(f"| {program} | {sum(1 for r in samples if r[3])}/{len(samples)} | {wall * 1e3:.1f} ms "
              f"| {wall / sent * 1e6:.1f} µs | {cpu * 1e3:.1f} ms | {cpu / sent * 1e6:.2f} µs "
              f"| {sum(calls.values()) / sent:.2f} |")
    for program, top in tops.items():
        print(f"\n{program}'s system calls: " + ", ".join(f"{k} {v:,}" for k, v in top))
    print("\nA byte's time on the line: " + ", ".join(f"{rate} baud {10 / rate * 1e6:.0f} µs"
                                                     for rate in (9600, 115200, 921600)))


def command_stream(data):
    stream = data[3:]
    return stream[: stream.rfind(b"~") + 1]


# Loading alone: the large files sent to /dev/null, with no line to wait on.
LOAD_PROGRAMS = ("ttyfeed", "floor", "floor-mmap")
LOAD_WORKLOADS = ("10-MiB-few", "over-10-MiB")


def measured(argv):
    """Runs argv under the measure launcher: (wall s, cpu s, peak KiB, ok, minor faults)."""
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run([MEASURE, out.name] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        wall, cpu, peak, faults, status = out.read().split()
    return float(wall), float(cpu), int(peak), status == "0", int(faults)


def run_load(argv_for, path):
    """One dry run to /dev/null: (wall s, cpu s, peak KiB, ok, minor faults)."""
    return measured(argv_for(path, "/dev/null"))


def run_once(standin, argv_for, path, trace=None):
    """One run against a fresh stand-in: (wall s, cpu s, peak KiB, ok)."""
    work = tempfile.mkdtemp()
    try:
        line_file = os.path.join(work, "line")
        device = subprocess.Popen(
            [standin, "--path-file", line_file, "--transcript", os.path.join(work, "t"),
             "--expect", path, "--timeout", "900"])
        while not os.path.exists(line_file):
            time.sleep(0.005)
        with open(line_file) as f:
            line = f.read().strip()
        argv = argv_for(path, line)
        if trace:
            argv = ["strace", "-f", "-c", "-o", trace] + argv
        wall, cpu, peak, ran_ok, _ = measured(argv)
        try:
            device.wait(timeout=30)
        except subprocess.TimeoutExpired:  # the program never opened the line
            device.kill()
            device.wait()
        return wall, cpu, peak, ran_ok and device.returncode == 0
    finally:
        shutil.rmtree(work)


def syscalls(trace):
    """{name: calls} from an strace -c summary."""
    counts = {}
    with open(trace) as f:
        for row in f:
            cells = row.split()
            if len(cells) >= 5 and re.fullmatch(r"[\d.]+", cells[0]) and cells[-1] != "total":
                counts[cells[-1]] = int(cells[3])
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="folder with ttyfeed and standin")
    parser.add_argument("--floor", required=True, help="the floor binary")
    parser.add_argument("--measure", required=True, help="the measure launcher")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--load-rounds", type=int, default=21, help="rounds of the loading-alone runs")
    parser.add_argument("--only", default="")
    parser.add_argument("--programs", default="", help="those to run; the floor always runs")
    parser.add_argument("--before", help="another ttyfeed binary, run as 'ttyfeed before'")
    args = parser.parse_args()
    standin = os.path.join(args.build, "standin")
    global MEASURE
    MEASURE = args.measure
    only = args.only.split(",") if args.only else []
    chosen = [w for w in WORKLOADS if not only or w[0] in only]
    contenders = programs(args.build, args.floor, args.before)
    if args.programs:
        wanted = set(args.programs.split(",")) | {"floor"}
        contenders = [c for c in contenders if c[0] in wanted]

    work = tempfile.mkdtemp()
    results = {}
    for name, data, _ in chosen:
        path = os.path.join(work, name + ".cmd")
        with open(path, "wb") as f:
            f.write(data)
        runs = {p: [] for p, _ in contenders if (p, name) not in SKIP}
        for _ in range(args.rounds):  # interleaved: A B C A B C ...
            for program, argv_for in contenders:
                if program in runs:
                    runs[program].append(run_once(standin, argv_for, path))
        calls = {}
        for program, argv_for in contenders:
            # strace -f over a fork per command takes minutes; the shell loop's calls are
            # not counted.
            if program in runs and program != "shell":
                trace = os.path.join(work, "trace")
                run_once(standin, argv_for, path, trace)
                calls[program] = syscalls(trace)
        loads = {}
        if name in LOAD_WORKLOADS:
            loads = {p: [] for p in LOAD_PROGRAMS}
            for _ in range(args.load_rounds):
                for program, argv_for in contenders:
                    if program in loads:
                        loads[program].append(run_load(argv_for, path))
        results[name] = (command_count(data), runs, calls, loads)
        print(f"{name}: done", file=sys.stderr)

    for name, data, shows in chosen:
        count, runs, calls, loads = results[name]
        per = max(count, 1)
        print(f"\n### {name}: {len(data):,} bytes, {count:,} commands ({shows})\n")
        print("| program | runs ok | wall median | wall / command | wall vs floor | CPU median | CPU vs floor "
              "| syscalls / command | peak RSS |")
        print("|---|---|---|---|---|---|---|---|---|")
        floor_runs = runs["floor"]
        for program, samples in runs.items():
            ok = sum(1 for s in samples if s[3])
            wall = statistics.median(s[0] for s in samples)
            cpu = statistics.median(s[1] for s in samples)
            rss = max(s[2] for s in samples)
            # Paired ratios: round i of this program over round i of the floor.
            wall_ratio = statistics.median(s[0] / f[0] for s, f in zip(samples, floor_runs))
            cpu_ratio = statistics.median(s[1] / max(f[1], 1e-6) for s, f in zip(samples, floor_runs))
            total_calls = sum(calls[program].values()) if program in calls else float("nan")
            print(f"| {program} | {ok}/{len(samples)} | {wall * 1e3:.1f} ms | {wall / per * 1e6:.1f} µs "
                  f"| {wall_ratio:.2f}x | {cpu * 1e3:.1f} ms | {cpu_ratio:.2f}x | {total_calls / per:.2f} "
                  f"| {rss / 1024:.2f} MiB |")
        if "ttyfeed" in calls:
            top = sorted(calls["ttyfeed"].items(), key=lambda kv: -kv[1])[:6]
            print("\nttyfeed's system calls: " + ", ".join(f"{k} {v:,}" for k, v in top))
        for numerator, denominator in (("ttyfeed --log", "ttyfeed"), ("ttyfeed --replies", "ttyfeed"),
                                       ("ttyfeed --until", "ttyfeed"), ("ttyfeed -c 0 -d 0", "ttyfeed"),
                                       ("ttyfeed", "ttyfeed before")):
            if numerator in runs and denominator in runs:
                paired = [u[0] / t[0] for u, t in zip(runs[numerator], runs[denominator])]
                print(f"\n{numerator} over {denominator}, paired wall ratio: median {statistics.median(paired):.3f}x "
                      f"(rounds {min(paired):.2f}x to {max(paired):.2f}x)")
        if loads:
            print(f"\nLoading alone, the same file sent to /dev/null:\n")
            print("| program | runs ok | wall median | wall vs floor-mmap | CPU median | minor faults | peak RSS |")
            print("|---|---|---|---|---|---|---|")
            for program, samples in loads.items():
                ok = sum(1 for s in samples if s[3])
                wall_ratio = statistics.median(s[0] / f[0] for s, f in zip(samples, loads["floor-mmap"]))
                print(f"| {program} | {ok}/{len(samples)} | {statistics.median(s[0] for s in samples) * 1e3:.1f} ms "
                      f"| {wall_ratio:.2f}x | {statistics.median(s[1] for s in samples) * 1e3:.1f} ms "
                      f"| {statistics.median(s[4] for s in samples):,.0f} | {max(s[2] for s in samples) / 1024:.2f} MiB |")
    run_spaced(args.rounds, args.build, standin, work, only)
    run_long(args.rounds, args.build, work, only)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
