#!/usr/bin/env python3
"""Times the distributed quantized-mesh pyramid of a large DEM against one
process.

Makes a VRT mosaic of generated 1-arc-second GeoTIFF tiles on disk (sized
by --points), then writes its pyramid with the tool in one process (one
thread, and one thread per core) and with gridmesh.distributed on a
LocalCluster of each --workers count (one thread each), and prints each
run's time, the peak memory of each worker and the speed-up against the
one-thread process. Every run's folder is checked to hold the one-thread
run's bytes.

    PYTHONPATH=build/default/python python3 bench/distributed_bench.py \\
        --points 2e9 --folder /scratch/gridmesh-bench --tool build/default/gridmesh

Not run by CI; needs python3-gdal and python3-distributed, and disk for the
mosaic (4 bytes a point) and the pyramids.
"""

import argparse
import filecmp
import math
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import time

import numpy as np
from osgeo import gdal, osr

import gridmesh.distributed as gd

CELL = 1.0 / 3600.0  # degrees: about 30 m
TILE = 3600  # points a side of each generated tile: one degree


def heights(x0, z0, width, depth):
    """Ridges and valleys over the whole mosaic's grid, with some noise."""
    x = (np.arange(width, dtype=np.float64) + x0)[None, :] * 0.002
    z = (np.arange(depth, dtype=np.float64) + z0)[:, None] * 0.002
    h = 1200.0 + 700.0 * np.sin(x) * np.cos(z * 1.3) + 150.0 * np.sin(3.1 * x + 2.0 * z)
    noise = np.random.default_rng(x0 * 7919 + z0).normal(0.0, 1.5, (depth, width))
    return (h + noise).astype(np.float32)


def make_mosaic(folder, points):
    """A VRT over columns x rows tiles of TILE x TILE points from 10 E 40 N."""
    tiles = max(1, math.ceil(points / (TILE * TILE)))
    columns = math.ceil(math.sqrt(tiles))
    rows = math.ceil(tiles / columns)
    folder.mkdir(parents=True, exist_ok=True)
    vrt = folder / f"mosaic-{columns}x{rows}.vrt"
    if vrt.exists():
        return vrt, columns * rows * TILE * TILE
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(4326)
    names = []
    for r in range(rows):
        for c in range(columns):
            name = folder / f"tile-{c}-{r}.tif"
            data = gdal.GetDriverByName("GTiff").Create(
                str(name), TILE, TILE, 1, gdal.GDT_Float32, ["TILED=YES"])
            data.SetGeoTransform((10.0 + c * TILE * CELL, CELL, 0.0, 40.0 - r * TILE * CELL, 0.0,
                                  -CELL))
            data.SetProjection(srs.ExportToWkt())
            data.GetRasterBand(1).WriteArray(heights(c * TILE, r * TILE, TILE, TILE))
            data = None
            names.append(str(name))
    gdal.BuildVRT(str(vrt), names)
    return vrt, columns * rows * TILE * TILE


def same_tree(a, b):
    compare = filecmp.dircmp(a, b)
    if compare.left_only or compare.right_only or compare.diff_files or compare.funny_files:
        return False
    match, mismatch, errors = filecmp.cmpfiles(a, b, compare.common_files, shallow=False)
    return not mismatch and not errors and all(
        same_tree(os.path.join(a, d), os.path.join(b, d)) for d in compare.common_dirs)


def run_tool(tool, vrt, out, threads, memory_mb):
    start = time.perf_counter()
    child = subprocess.Popen([tool, str(vrt), "--pyramid", "quantized-mesh", "-o", str(out),
                              "--threads", str(threads), "--memory", str(memory_mb), "-q"])
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - start
    if child.returncode != 0:
        raise SystemExit(f"the tool failed ({child.returncode}) on {vrt}")
    return seconds, [usage.ru_maxrss * 1024]


def peak_memory():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_cluster(vrt, out, workers, worker_bytes):
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      memory_limit=worker_bytes, dashboard_address=":0") as cluster, \
            Client(cluster) as client:
        plan = gd.plan_on(client, vrt)
        print(f"LocalCluster({workers}): cut at level {plan['cut']}, {plan['parts']} parts of "
              f"up to {plan['part_bytes'] / 2**20:.0f} MB (estimated)", flush=True)
        start = time.perf_counter()
        summary = gd.pyramid(vrt, out, client)
        seconds = time.perf_counter() - start
        peaks = sorted(client.run(peak_memory).values())
    return seconds, peaks, summary


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--points", type=float, default=2e8, help="points of the mosaic (default 2e8)")
    p.add_argument("--folder", type=pathlib.Path, default=pathlib.Path("/tmp/gridmesh-bench"))
    p.add_argument("--tool", default="build/default/gridmesh", help="the gridmesh tool")
    p.add_argument("--workers", type=int, nargs="+", default=[4, 15])
    p.add_argument("--worker-memory", type=float, default=1024,
                   help="memory limit of each worker and the tool's --memory, MB (default 1024)")
    p.add_argument("--keep", action="store_true", help="keep the pyramids")
    p.add_argument("--reference-threads", type=int, default=1,
                   help="threads of the one-process run the others are compared with and "
                        "timed against (default 1; at 2e9 points one thread takes an hour)")
    args = p.parse_args()
    vrt, points = make_mosaic(args.folder, int(args.points))
    print(f"mosaic {vrt}: {points / 1e9:.2f}e9 points, {points * 4 / 2**30:.1f} GiB")
    mb = int(args.worker_memory)
    part_mb = int(mb * gd.MEMORY_SHARE)
    rows = []
    reference = args.folder / "pyramid-1"
    for out in args.folder.glob("pyramid-*"):
        shutil.rmtree(out)
    first = args.reference_threads
    seconds, peaks = run_tool(args.tool, vrt, reference, first, part_mb)
    rows.append((f"one process, {first} thread{'s' if first > 1 else ''}", seconds, peaks))
    base = seconds
    cores = os.cpu_count()
    if first != cores:
        out = args.folder / "pyramid-threads"
        seconds, peaks = run_tool(args.tool, vrt, out, cores, part_mb)
        assert same_tree(reference, out), "the threaded run's tiles differ"
        shutil.rmtree(out)
        rows.append((f"one process, {cores} threads", seconds, peaks))
    for n in args.workers:
        out = args.folder / f"pyramid-{n}"
        seconds, peaks, summary = run_cluster(vrt, out, n, mb * 2**20)
        assert same_tree(reference, out), f"the {n}-worker run's tiles differ"
        if not args.keep:
            shutil.rmtree(out)
        rows.append((f"LocalCluster({n}), 1 thread each", seconds, peaks))
    print(f"{summary.tiles} tiles, {summary.levels} levels, {summary.bytes / 2**20:.0f} MB; "
          f"worker limit {mb} MB, part budget {part_mb} MB")
    print(f"{'run':34} {'time s':>8} {'speed-up':>8} {'peak MB per process (min .. max)':>34}")
    for name, seconds, peaks in rows:
        span = f"{min(peaks) / 2**20:.0f} .. {max(peaks) / 2**20:.0f}"
        print(f"{name:34} {seconds:8.1f} {base / seconds:8.2f} {span:>34}")
    if not args.keep:
        shutil.rmtree(reference)
    return 0


if __name__ == "__main__":
    sys.exit(main())
