#!/usr/bin/env python3
"""Ratios of gridmesh_bench runs (Google Benchmark JSON).

    build/default/bench/gridmesh_bench --benchmark_out=run.json
    python3 bench/ratios.py run.json
    python3 bench/ratios.py --before before.json run.json

Each benchmark is one kind of work (`work/<side>x<chunks>/range:<r>/threads:<t>/
cold|warm`); its counters are the million grid points per second of each case,
every case timed in the same iterations, one after another. With repetitions
(or several files for one side), each counter counts with its best value.

Prints every work with its cases, the targets with the ratio each reaches
(and, with --before, the ratio of the other run beside it), and whether every
mesh case of a work produced the same output bytes. Exits with 2 when one did
not.
"""
import argparse
import json
import re
import sys
from collections import defaultdict

NAME = re.compile(r"(work|kernels)/(\d+)x(\d+)/range:(\d+)/threads:(\d+)/(cold|warm)")
CASE = re.compile(r"fast(_\w+)?|memory_(ordinary|streaming)|plain_scalar|per_access|runtime_fast")

# (what, work, case, baseline, minimum). memory_best is the better of the
# two memory loops of the same work.
TARGETS = [
    ("1024² in ranges of 4096, fast / memory limit",
     "work/1024x1/range:4096/threads:1/cold", "fast", "memory_best", 0.85),
    ("1024² in ranges of 64, fast / memory limit",
     "work/1024x1/range:64/threads:1/cold", "fast", "memory_best", 0.60),
    ("1024² in ranges of 16, fast / plain scalar loop",
     "work/1024x1/range:16/threads:1/cold", "fast", "plain_scalar", 2.0),
    ("1024² in ranges of 8, fast / plain scalar loop",
     "work/1024x1/range:8/threads:1/cold", "fast", "plain_scalar", 1.5),
    ("257² in cache, fast / the store loop on warm buffers",
     "work/257x1/range:4096/threads:1/warm", "fast", "memory_ordinary", 0.45),
    ("1000 distinct 65² jobs, fast / memory limit",
     "work/65x1000/range:4096/threads:1/cold", "fast", "memory_best", 0.80),
    ("4096² on 2 threads, fast / memory limit",
     "work/4096x1/range:4096/threads:2/cold", "fast", "memory_best", 0.90),
    ("4096² on 4 threads, fast / memory limit",
     "work/4096x1/range:4096/threads:4/cold", "fast", "memory_best", 0.90),
    ("4096² on all threads, fast / memory limit",
     "work/4096x1/range:4096/threads:{all}/cold", "fast", "memory_best", 0.90),
]


def fail(message):
    print(f"ratios.py: {message}", file=sys.stderr)
    sys.exit(1)


def load(paths):
    """-> (context, {work: {case: Mpts/s}}, {work: [labels]}, [per-file works])"""
    works = defaultdict(dict)
    labels = defaultdict(list)
    context = {}
    runs = []
    for path in paths:
        run = defaultdict(dict)
        runs.append(run)
        try:
            with open(path, encoding="utf-8") as handle:
                data = json.load(handle)
        except OSError as error:
            fail(f"cannot read {path}: {error.strerror}. Run gridmesh_bench with "
                 "--benchmark_out=<file> first.")
        except json.JSONDecodeError as error:
            fail(f"{path} is not a Google Benchmark JSON file ({error}). Write it with "
                 "--benchmark_out=<file> (JSON is the default format).")
        context = context or data.get("context", {})
        for bench in data.get("benchmarks", []):
            if bench.get("run_type") == "aggregate":
                continue
            match = NAME.match(bench["name"])
            if not match:
                continue
            work = match.group(0)
            for key, value in bench.items():
                if isinstance(value, (int, float)) and CASE.fullmatch(key):
                    works[work][key] = max(works[work].get(key, 0.0), float(value))
                    run[work][key] = max(run[work].get(key, 0.0), float(value))
            labels[work].append(bench.get("label", ""))
    if not works:
        fail(f"{', '.join(paths)} hold no gridmesh_bench results.")
    return context, works, labels, runs


def order(work):
    kind, side, chunks, rng, threads, temp = NAME.match(work).groups()
    return (kind, temp, int(side), int(chunks), int(threads), int(rng))


def value(cases, name):
    if name == "memory_best":
        options = [cases[c] for c in ("memory_ordinary", "memory_streaming") if c in cases]
        return max(options) if options else None
    return cases.get(name)


def all_threads(works):
    counts = [int(NAME.match(w).group(5)) for w in works]
    return max(counts) if counts else 1


def target_ratio(works, work, case, base):
    """Each figure at its best over the runs: the one least disturbed by
    others on a shared machine."""
    work = work.replace("{all}", str(all_threads(works)))
    cases = works.get(work)
    if not cases or case not in cases or value(cases, base) is None:
        return None
    return cases[case] / value(cases, base)


def print_works(works):
    cases = sorted({c for w in works.values() for c in w},
                   key=lambda c: (not c.startswith("fast"), c != "fast", c))
    print("\nEvery work, million grid points per second (best iteration of each case)\n")
    print("| work | " + " | ".join(cases) + " |")
    print("|" + "---|" * (len(cases) + 1))
    for work in sorted(works, key=order):
        cells = [f"{works[work][c]:.0f}" if c in works[work] else "" for c in cases]
        print(f"| {work} | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description="Ratios of gridmesh_bench runs.")
    parser.add_argument("runs", nargs="+", help="JSON files of gridmesh_bench --benchmark_out")
    parser.add_argument("--before", action="append", default=[],
                        help="JSON files of a run on the code before, shown beside")
    args = parser.parse_args()
    context, works, labels, runs = load(args.runs)
    before = load(args.before)[1] if args.before else None
    print(f"machine: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
          f"load average {context.get('load_avg', '?')}")
    print_works(works)

    print("\nTargets\n")
    header = "| work | " + ("before | " if before else "") + "now | target | |"
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for what, work, case, base, minimum in TARGETS:
        ratio = target_ratio(works, work, case, base)
        cells = [what]
        if before is not None:
            old = target_ratio(before, work, case, base)
            cells.append(f"{old:.2f}" if old is not None else "not measured")
        cells.append(f"{ratio:.2f}" if ratio is not None else "not measured")
        cells.append(f"≥ {minimum:g}")
        cells.append("" if ratio is None else ("met" if ratio >= minimum else "NOT met"))
        print("| " + " | ".join(cells) + " |")

    jobs = works.get("work/65x1000/range:4096/threads:1/cold", {}).get("fast")
    if jobs:
        print(f"\n1000 distinct 65² jobs: {jobs * 1e6 / (65 * 65) / 1e3:.1f} thousand jobs per second")
    short = works.get("work/1024x1/range:64/threads:1/cold", {}).get("fast")
    long = works.get("work/1024x1/range:4096/threads:1/cold", {}).get("fast")
    if short and long:
        print(f"1024² in ranges of 64: {short / long:.2f} of the speed in ranges of 4096")

    print("\nOutput bytes")
    same = True
    by_grid = defaultdict(set)
    for work, texts in labels.items():
        kind, side, chunks = NAME.match(work).groups()[:3]
        for text in texts:
            if "MISMATCH" in text:
                same = False
                print(f"- {work}: {text}")
            if text.startswith("hash="):
                by_grid[(int(side), int(chunks))].add(text.split()[0][5:])
    for (side, chunks), hashes in sorted(by_grid.items()):
        agree = len(hashes) == 1
        same &= agree
        print(f"- {side}² × {chunks}: " + ("every case and work the same bytes" if agree
                                            else f"{len(hashes)} DIFFERENT hashes"))
    return 0 if same else 2


if __name__ == "__main__":
    sys.exit(main())
