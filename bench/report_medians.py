#!/usr/bin/env python3
"""Summarises Google Benchmark JSON results (scripts/bench): the median of
every benchmark that measures time, the bounded command runner's time as a
multiple of a bare spawn's (the median ratio of its paired runs), one IPC
request's wall and CPU time with and without the library validation of the
caller (its paired runs), the memory that the memory benchmarks (those
reporting "rss_after") saw in their repetitions, the median of every counter
that names its unit ("busy_ms": milliseconds, "rss_mb": megabytes), and the
benchmarks that failed or were skipped, with their messages.

    python3 bench/report_medians.py RESULT.json...
"""

import json
import re
import sys

RUNNER_PAIRS = "BoundedCommandRunnerOverhead"
# Counters whose names end so are figures in that unit.
FIGURE_UNITS = {"_ms": "ms", "_mb": "MB"}
VALIDATION_PAIRS = "IpcRequestLoadedCodeValidationOverhead"


def mebibytes(value):
    return f"{value / (1 << 20):.1f} MiB"


def kibibytes(value):
    return f"{value / 1024:+.0f} KiB"


def figure_unit(counter):
    return next((unit for suffix, unit in FIGURE_UNITS.items() if counter.endswith(suffix)), None)


def main(paths):
    medians = {}  # name -> (time, unit)
    memory = {}  # name -> counters of each repetition, in order
    ratio = None  # the runner's paired measurement: its median counters
    validation = {}  # the IPC request's paired measurement, by argument: its median counters
    figures = {}  # name -> (repetitions, {counter: median}) of the counters that name their unit
    failures = {}  # name -> the messages of its failed or skipped runs
    for path in paths:
        with open(path, encoding="utf-8") as file:
            text = file.read()
        if not text:
            continue  # the filter matched nothing in that program
        for run in json.loads(text)["benchmarks"]:
            name = re.sub(r"/(real_time|manual_time|iterations:\d+|repeats:\d+)", "", run["run_name"])
            if run.get("error_occurred"):
                messages = failures.setdefault(name, [])
                if run["error_message"] not in messages:
                    messages.append(run["error_message"])
                continue
            if run.get("aggregate_name") == "median":
                counters = {key: value for key, value in run.items() if figure_unit(key)}
                if counters:
                    figures[name] = (run["repetitions"], counters)
            if "rss_after" in run:
                if run.get("run_type") == "iteration":
                    memory.setdefault(name, []).append(run)
            elif name == RUNNER_PAIRS:
                if run.get("aggregate_name") == "median":
                    ratio = run
            elif name.split("/")[0] == VALIDATION_PAIRS:
                if run.get("aggregate_name") == "median":
                    validation[name] = run
            elif run.get("aggregate_name") == "median":
                medians[name] = (run["real_time"], run["time_unit"])

    if not medians and not memory and ratio is None and not validation and not failures:
        sys.exit("no benchmark ran (check the filter)")
    if medians:
        width = max(len(name) for name in medians)
        print(f"\n{'benchmark':<{width}}  median")
        for name, (time, unit) in medians.items():
            print(f"{name:<{width}}  {time:10.3f} {unit}")

    if ratio is not None:
        print(f"\nbounded command runner / bare posix_spawn + waitpid of /bin/true, measured in pairs:"
              f" {ratio['ratio']:.2f}x (medians: runner {ratio['runner_us']:.0f} us,"
              f" bare {ratio['bare_us']:.0f} us)")

    for pairs in validation.values():
        print(f"\none IPC request of a client with {pairs['mapped_files']:.0f} files mapped executable, measured in"
              f" pairs (medians, wall; CPU of client and server): {pairs['plain_us']:.0f} us;"
              f" {pairs['plain_cpu_us']:.0f} us without the library validation, {pairs['validated_us']:.0f} us;"
              f" {pairs['validated_cpu_us']:.0f} us with it (at the admission and before the request)")

    for name, runs in memory.items():
        first, last = runs[0], runs[-1]
        resident_growth = max(run["rss_after"] - run["rss_after_first"] for run in runs)
        heap_growth = max(run["heap_after"] - run["heap_after_first"] for run in runs)
        print(f"\n{name}: memory (resident set; heap in use) in {len(runs)} repetitions"
              f" of {first['iterations']} runs each"
              f"\n  before the first run  {mebibytes(first['rss_before'])}; {mebibytes(first['heap_before'])}"
              f"\n  after the first run   {mebibytes(first['rss_after_first'])}; {mebibytes(first['heap_after_first'])}"
              f"\n  after the last run    {mebibytes(last['rss_after'])}; {mebibytes(last['heap_after'])}"
              f"\n  most growth from the first run to the last of a repetition:"
              f" {kibibytes(resident_growth)}; {kibibytes(heap_growth)}"
              f"\n  peak of the resident set during a run: {mebibytes(max(run['rss_peak'] for run in runs))}")

    for name, (repetitions, counters) in figures.items():
        print(f"\n{name}: medians of {repetitions} repetitions")
        width = max(len(counter) for counter in counters)
        for counter, value in counters.items():
            print(f"  {counter:<{width}}  {value:10.1f} {figure_unit(counter)}")

    for name, messages in failures.items():
        print(f"\nFAILED or skipped: {name}: " + "; ".join(messages))

if __name__ == "__main__":
    main(sys.argv[1:])
