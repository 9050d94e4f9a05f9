#!/usr/bin/env python3
"""Times commands side by side, interleaved, and prints for each its median
wall time and processor time (user + system, its threads and children
included) and their ratios to the first command's, with the spread over the
rounds (the lowest and the highest ratio within one round).

Usage: side_by_side.py ROUNDS NAME=COMMAND [NAME=COMMAND ...]

Each command runs once untimed first (to fill the cache), then ROUNDS times,
one command after the other in every round, its output to /dev/null. On a
loaded machine the processor time moves far less than the wall time: both
are printed, with the load average at the start and the end.
"""
import os
import resource
import statistics
import subprocess
import sys
import time


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_once(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(command, shell=True, stdout=subprocess.DEVNULL, check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    rounds = int(sys.argv[1])
    named = [argument.split("=", 1) for argument in sys.argv[2:]]
    print(f"{rounds} interleaved rounds, {os.cpu_count()} processors, load {load()} at the start")
    for _, command in named:
        run_once(command)
    walls = [[] for _ in named]
    cpus = [[] for _ in named]
    for _ in range(rounds):
        for i, (_, command) in enumerate(named):
            wall, cpu = run_once(command)
            walls[i].append(wall)
            cpus[i].append(cpu)

    def ratio(samples, i):
        rounds_ratios = [samples[i][r] / samples[0][r] for r in range(rounds)]
        median = statistics.median(samples[i]) / statistics.median(samples[0])
        return f"{median:.3f} ({min(rounds_ratios):.2f}-{max(rounds_ratios):.2f})"

    print(f"load {load()} at the end")
    print("| command | wall (s) | processor (s) | wall / first | processor / first |")
    print("|---|---:|---:|---:|---:|")
    for i, (name, _) in enumerate(named):
        print(f"| {name} | {statistics.median(walls[i]):.3f} | {statistics.median(cpus[i]):.3f} | "
              f"{ratio(walls, i)} | {ratio(cpus, i)} |")


if __name__ == "__main__":
    main()
