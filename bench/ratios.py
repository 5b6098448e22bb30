#!/usr/bin/env python3
"""Ratios of a gridmesh_bench run (Google Benchmark JSON).

    build/default/bench/gridmesh_bench --benchmark_repetitions=3 --benchmark_out=run.json
    python3 bench/ratios.py run.json

With repetitions, each case counts with its best repetition.

Prints the throughput of every case in million grid points per second, the
ratios of the shipped fast path (the best kernel the machine supports, stores
as shipped) to the other cases, whether each target is met, and whether every
mesh case of one grid produced the same output hash.
"""
import json
import re
import sys
from collections import defaultdict

INTERLEAVED_CASES = ["fast", "per_access", "plain_scalar", "memory_ordinary", "memory_streaming"]

TARGETS = [
    # (threads: "one" or "all", side, baseline, minimum ratio). One thread
    # measures the fast path on gridmesh_core; all cores the shipped plug-in
    # through the runtime (runtime_fast).
    ("one", 1024, "per_access", 12.0),
    ("one", 4096, "per_access", 12.0),
    ("one", 1024, "plain_scalar", 5.0),
    ("one", 4096, "plain_scalar", 5.0),
    ("one", 1024, "memory_best", 0.70),
    ("one", 4096, "memory_best", 0.85),
    ("all", 4096, "memory_best", 0.80),
]


def fail(message):
    print(f"ratios.py: {message}", file=sys.stderr)
    sys.exit(1)


def load(path):
    try:
        with open(path, encoding="utf-8") as handle:
            data = json.load(handle)
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror}. Run gridmesh_bench with "
             "--benchmark_out=<file> first.")
    except json.JSONDecodeError as error:
        fail(f"{path} is not a Google Benchmark JSON file ({error}). Write it with "
             "--benchmark_out=<file> (JSON is the default format).")
    rates = {}
    interleaved = {}
    hashes = defaultdict(dict)
    for bench in data.get("benchmarks", []):
        if bench.get("run_type") == "aggregate":
            continue
        match = re.match(r"([a-z0-9_]+)/(\d+)/threads:(\d+)", bench["name"])
        if match and match.group(1) == "interleaved":
            side, threads = int(match.group(2)), int(match.group(3))
            for case in INTERLEAVED_CASES:
                if case in bench:
                    key = (case, side, threads)
                    interleaved[key] = max(interleaved.get(key, 0.0), bench[case])
            continue
        if not match or "points" not in bench:
            continue
        case, side, threads = match.group(1), int(match.group(2)), int(match.group(3))
        # With --benchmark_repetitions, the best repetition: on a shared
        # machine it is the one least disturbed by others.
        key = (case, side, threads)
        rates[key] = max(rates.get(key, 0.0), bench["points"] / 1e6)
        label = bench.get("label", "")
        if label.startswith("hash="):
            hashes[side][(case, threads)] = label[5:]
    if not rates and not interleaved:
        fail(f"{path} holds no gridmesh_bench results.")
    return data.get("context", {}), rates, interleaved, hashes


def best_memory(table, side, threads):
    options = [table.get((m, side, threads)) for m in ("memory_ordinary", "memory_streaming")]
    options = [o for o in options if o is not None]
    return max(options) if options else None


def print_targets(title, table, fast_for):
    """fast_for(which, side, threads) -> the case name standing for the fast path."""
    print(f"\n{title}\n")
    threads_all = max(t for (_, _, t) in table)
    for which, side, base, minimum in TARGETS:
        threads = 1 if which == "one" else threads_all
        case = fast_for(which, side, threads)
        fast = table.get((case, side, threads))
        b = best_memory(table, side, threads) if base == "memory_best" else table.get(
            (base, side, threads))
        if fast is None or b is None:
            print(f"- {side}² on {threads} thread(s), {case} / {base} ≥ {minimum:g}: not measured")
            continue
        ratio = fast / b
        print(f"- {side}² on {threads} thread(s), {case} / {base} ≥ {minimum:g}: "
              f"{ratio:.2f} {'met' if ratio >= minimum else 'NOT met'}")


def main():
    if len(sys.argv) != 2:
        fail("usage: ratios.py RUN.json")
    context, rates, interleaved, hashes = load(sys.argv[1])
    print(f"machine: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
          f"load average {context.get('load_avg', '?')}")

    if interleaved:
        columns = sorted({(side, threads) for (_, side, threads) in interleaved})
        print("\nInterleaved (each iteration runs every case once; best iteration), "
              "million grid points per second\n")
        print("| case | " + " | ".join(f"{s}² ×{t}" for s, t in columns) + " |")
        print("|" + "---|" * (len(columns) + 1))
        for case in INTERLEAVED_CASES:
            cells = [f"{interleaved[(case, s, t)]:.0f}" if (case, s, t) in interleaved else ""
                     for s, t in columns]
            print(f"| {case} | " + " | ".join(cells) + " |")
        print_targets("Targets, interleaved (fast: gridmesh_core on one thread, the runtime on all)",
                      interleaved, lambda which, side, threads: "fast")

    if rates:
        side_by_side(context, rates)

    if hashes:
        print("\nOutput hashes")
        same = True
        for side in sorted(hashes):
            distinct = set(hashes[side].values())
            same &= len(distinct) == 1
            print(f"- {side}²: {len(hashes[side])} mesh cases, "
                  + ("all equal " + distinct.pop() if len(distinct) == 1
                     else f"{len(distinct)} DIFFERENT"))
        if not same:
            sys.exit(2)
    return 0


def side_by_side(context, rates):
    sides = sorted({side for (_, side, _) in rates})
    thread_counts = sorted({threads for (_, _, threads) in rates})
    cases = sorted({case for (case, _, _) in rates},
                   key=lambda c: (not c.startswith("per"), not c.startswith("plain"),
                                  c.startswith("memory"), c))
    columns = [(side, threads) for side in sides for threads in thread_counts]
    print("\nSide by side (each case on its own), million grid points per second\n")
    print("| case | " + " | ".join(f"{s}² ×{t}" for s, t in columns) + " |")
    print("|" + "---|" * (len(columns) + 1))
    for case in cases:
        cells = [f"{rates[(case, s, t)]:.0f}" if (case, s, t) in rates else "" for s, t in columns]
        print(f"| {case} | " + " | ".join(cells) + " |")

    fast_case = "fast_avx2" if any(c == "fast_avx2" for (c, _, _) in rates) else "fast_sse2"
    baselines = ["per_access", "plain_scalar", "memory_ordinary", "memory_streaming", "memory_best"]
    print(f"\nRatios of {fast_case} (stores as shipped) and of runtime_fast to each case\n")
    print("| case | grid | threads | " + " | ".join(baselines) + " |")
    print("|" + "---|" * (len(baselines) + 3))
    for case in (fast_case, "runtime_fast"):
        for side, threads in columns:
            fast = rates.get((case, side, threads))
            if fast is None:
                continue
            cells = []
            for base in baselines:
                b = best_memory(rates, side, threads) if base == "memory_best" else rates.get(
                    (base, side, threads))
                cells.append(f"{fast / b:.2f}" if b else "")
            print(f"| {case} | {side}² | {threads} | " + " | ".join(cells) + " |")

    def fast_for(which, side, threads):
        if which == "all" and ("runtime_fast", side, threads) in rates:
            return "runtime_fast"
        return fast_case

    print_targets("Targets, side by side (one thread: gridmesh_core; all cores: the runtime)",
                  rates, fast_for)


if __name__ == "__main__":
    sys.exit(main())
