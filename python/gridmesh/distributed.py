"""Quantized-mesh pyramids of DEMs too large for one machine, on Dask's
distributed scheduler.

    from dask.distributed import Client
    import gridmesh.distributed
    client = Client("tcp://scheduler:8786")
    gridmesh.distributed.pyramid("/shared/dem.vrt", "/shared/tiles", client=client)

or from a shell:

    python3 -m gridmesh.distributed /shared/dem.vrt /shared/tiles --scheduler tcp://scheduler:8786

The pyramid is cut at a level into parts, one per tile of that level. Each
part is a task that opens its own window of the source (any GDAL path every
worker reaches: a COG, a VRT mosaic, /vsicurl/...), so that the source is
never read whole by one process: first a scan of every part (its height
ranges), then, with the height steps from all scans, a build of every part,
which writes its tiles into the pyramid's hidden folder beside `out_dir`.
That folder must be on a file system every worker and the caller share (NFS,
Lustre, ...). The caller then writes the levels above the cut and layer.json
from the parts' small results and renames the folder onto `out_dir`; a run
that fails leaves no folder behind. The tiles are the same bytes as
gridmesh.pyramid(path, out_dir, format="quantized-mesh") writes.
"""

import argparse
import importlib.util
import os
import sys

from . import _gridmesh

parts = _gridmesh.parts

# The share of a worker's memory limit (per thread) that one part may take:
# the rest is the interpreter's, the scheduler's and GDAL's block cache.
MEMORY_SHARE = 0.5

# How often a task that raised is run again (a worker that died is another
# matter: the scheduler reruns its tasks elsewhere, up to
# distributed.scheduler.allowed-failures times).
RETRIES = 2

# Parts per worker thread that a chosen cut gives at least, where the
# finest level allows: enough for the scheduler to balance (and steal)
# work among the workers while the largest parts run.
PARTS_PER_THREAD = 4


def _scan(path, cut, part, options):
    return parts.scan(path, cut, part, **options)


def _steps(scans):
    return parts.steps(list(scans))


def _build(path, target, hidden, cut, part, steps, options):
    return parts.build(path, target, hidden, cut, part, steps, **options)


def part_memory(client):
    """The bytes one part may take on the smallest worker of `client`'s
    cluster: MEMORY_SHARE of its memory limit per thread; None when the
    workers have no limit (then a part takes up to 2 GiB)."""
    workers = client.scheduler_info()["workers"].values()
    shares = [w["memory_limit"] / max(1, w.get("nthreads", 1))
              for w in workers if w.get("memory_limit")]
    if not shares:
        return None
    return int(min(shares) * MEMORY_SHARE)


def plan_on(client, path, cut=None, memory=None, options=None):
    """The plan pyramid() follows on `client`'s cluster, a dict (see
    parts.plan); `options` gains the part budget as "memory"."""
    options = {} if options is None else options
    if memory is None:
        memory = part_memory(client)
    options["memory"] = memory or 0
    plan = parts.plan(os.fspath(path), -1 if cut is None else cut, **options)
    if cut is None:
        threads = sum(w.get("nthreads", 1) for w in client.scheduler_info()["workers"].values())
        while plan["parts"] < PARTS_PER_THREAD * threads and plan["cut"] < plan["finest_level"]:
            plan = parts.plan(os.fspath(path), plan["cut"] + 1, **options)
    return plan


def pyramid(path, out_dir, client=None, cut=None, memory=None, retries=RETRIES, **options):
    """Writes the quantized-mesh pyramid of the DEM at `path` into the folder
    `out_dir` (absent or empty; it appears only when complete) with the
    tasks of `client`, a dask.distributed.Client, and returns its
    PyramidSummary. Without a client, a LocalCluster of this machine's
    cores runs it.

    cut: the level whose tiles head the parts (None: the coarsest at which
        one part fits `memory` and the parts are at least PARTS_PER_THREAD
        per worker thread, or the finest).
    memory: the bytes one part may take (None: half the smallest worker's
        memory limit per thread, see part_memory).
    retries: how often a task that raised runs again.
    options: as gridmesh.pyramid's for quantized-mesh: levels, max_error,
        profile, gzip, window, z_unit; and threads, each task's threads
        (default 1: the cluster's workers are the parallelism).
    Raises InputError with the tool's message for a source or option it
    refuses, before any task runs.
    """
    if client is None:
        from dask.distributed import Client, LocalCluster

        # The dashboard (with bokeh installed) and the scheduler's HTTP
        # server on any free port, rather than on 8787 that another may hold.
        with LocalCluster(processes=True, threads_per_worker=1, dashboard_address=":0") as cluster:
            with Client(cluster) as local:
                return pyramid(path, out_dir, local, cut, memory, retries, **options)

    from dask.base import tokenize

    # Names the workers take as the caller means them, whatever their
    # working folders; a GDAL name that is no file here (/vsicurl/...) as given.
    path = os.fspath(path)
    if os.path.exists(path):
        path = os.path.abspath(path)
    out_dir = os.path.abspath(os.fspath(out_dir))
    options.setdefault("threads", 1)
    plan = plan_on(client, path, cut, memory, options)
    cut = plan["cut"]
    folder = parts.OutputFolder(out_dir)
    futures = []
    try:
        # Keys that name the run: a task rerun after its worker died is the
        # same task, and another run's tasks are not taken for this one's.
        run = tokenize(path, folder.hidden, cut, sorted(options.items()))
        indices = range(plan["parts"])
        scans = client.map(_scan, [path] * plan["parts"], [cut] * plan["parts"], indices,
                           options=options, key=[f"gridmesh-scan-{run}-{k}" for k in indices],
                           retries=retries)
        futures += scans
        steps = client.submit(_steps, scans, key=f"gridmesh-steps-{run}", retries=retries)
        futures.append(steps)
        builds = client.map(_build, [path] * plan["parts"], [folder.target] * plan["parts"],
                            [folder.hidden] * plan["parts"], [cut] * plan["parts"], indices,
                            steps=steps, options=options,
                            key=[f"gridmesh-build-{run}-{k}" for k in indices], retries=retries)
        futures += builds
        results = client.gather(builds)
        summary = parts.finish(path, folder, cut, results, **options)
        folder.commit()
        return summary
    finally:
        client.cancel(futures)
        folder.discard()


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def _parser():
    p = _Parser(prog="python3 -m gridmesh.distributed",
                description="Writes the quantized-mesh pyramid of a DEM with Dask's distributed "
                            "scheduler; the output's folder must be shared by every worker.")
    p.add_argument("src", help="the DEM: any GDAL path every worker reaches (GeoTIFF, COG, VRT)")
    p.add_argument("out", help="the pyramid's folder, absent or empty")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="a running scheduler, e.g. tcp://host:8786 (default: a local cluster)")
    p.add_argument("--workers", type=int, metavar="N",
                   help="worker processes of the local cluster (default: one per core)")
    p.add_argument("--memory", type=float, metavar="MB",
                   help="memory limit of each local worker, in MB (default: the machine's "
                        "memory shared among them)")
    p.add_argument("--dashboard", metavar="ADDRESS", default=":0",
                   help="where the local cluster's dashboard listens, e.g. :8787 (default: any "
                        "free port; the dashboard needs bokeh)")
    p.add_argument("--cut", type=int, metavar="LEVEL",
                   help="the level whose tiles head the parts (default: from the memory)")
    p.add_argument("--levels", type=int, default=0, metavar="N",
                   help="levels of the pyramid (default: as the DEM's cell needs)")
    p.add_argument("--max-error", type=float, metavar="M",
                   help="the finest level's bound in metres")
    p.add_argument("--profile", choices=["geographic", "mercator"], default="geographic")
    p.add_argument("--gzip", action="store_true", help="gzip each tile file")
    p.add_argument("--threads", type=int, default=1, metavar="N",
                   help="threads of each task (default 1)")
    return p


def main(argv=None):
    p = _parser()
    args = p.parse_args(argv)
    if args.scheduler and (args.workers is not None or args.memory is not None):
        p.error("--workers and --memory set up a local cluster; a scheduler's workers have "
                "their own, so leave them out with --scheduler")
    if args.workers is not None and args.workers < 1:
        p.error("--workers must be 1 or more")
    if args.memory is not None and not args.memory > 0:
        p.error("--memory must be the MB of each worker's limit, above 0")
    options = dict(levels=args.levels, max_error=args.max_error, profile=args.profile,
                   gzip=args.gzip, threads=args.threads)
    try:
        from dask.distributed import Client, LocalCluster

        if args.scheduler:
            client, cluster = Client(args.scheduler), None
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                   memory_limit=f"{args.memory}MB" if args.memory else "auto",
                                   dashboard_address=args.dashboard)
            client = Client(cluster)
        # The scheduler serves the dashboard's pages only with bokeh, which
        # Debian does not package (pip install bokeh).
        if importlib.util.find_spec("bokeh") is not None:
            print(f"dashboard: {client.dashboard_link}", flush=True)
        try:
            summary = pyramid(args.src, args.out, client, args.cut, **options)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    except ImportError as e:
        p.exit(2, f"{p.prog}: error: {e}; install Dask's distributed (python3-distributed)\n")
    except (ValueError, RuntimeError, OSError) as e:
        message = str(e).replace("\n", " ")
        p.exit(2, f"{p.prog}: error: {message}\n")
    print(f"{summary.levels} levels, {summary.tiles} tiles, {summary.bytes} bytes in {args.out}")
    return 0


if __name__ == "__main__":
    # The module's own functions, not __main__'s, so that workers can load
    # the tasks by name.
    from gridmesh.distributed import main as _main

    sys.exit(_main())
