#!/usr/bin/env python3
"""Medians of the counters of several Google Benchmark JSON outputs.

Usage: bench/medians.py run1.json run2.json run3.json

Benchmarks on a shared machine are noisy: run a case a few times, each run
written with --benchmark_format=json (or --benchmark_out=FILE
--benchmark_out_format=json), and read the median of each counter here. A
case skipped with an error in a run is left out of that run's figures.
"""

import json
import statistics
import sys

# Keys Google Benchmark writes for every case: not counters.
STANDARD = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit",
    "error_occurred", "error_message", "aggregate_name", "aggregate_unit",
}


def main(paths):
    figures = {}
    order = []
    for path in paths:
        with open(path) as file:
            run = json.load(file)
        for case in run.get("benchmarks", []):
            if case.get("run_type") == "aggregate" or case.get("error_occurred"):
                continue
            name = case["name"]
            if name not in figures:
                figures[name] = {}
                order.append(name)
            for key, value in case.items():
                if key not in STANDARD and isinstance(value, (int, float)):
                    figures[name].setdefault(key, []).append(value)
    for name in order:
        print(name)
        for key in sorted(figures[name]):
            values = figures[name][key]
            shown = " ".join("%.4g" % v for v in values)
            print("  %-28s median %-10.4g of %d: %s" % (key, statistics.median(values), len(values), shown))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
