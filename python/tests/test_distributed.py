"""gridmesh.distributed on a LocalCluster of 4 worker processes: the
pyramid equals the single-process one byte for byte, at any cut, when a
worker dies in the middle, and no worker goes above its memory limit."""

import os
import pathlib
import resource
import subprocess
import sys

import pytest

import gridmesh
from conftest import gdal, hills, tree, write_geotiff

distributed = pytest.importorskip("distributed")
import gridmesh.distributed as gd  # noqa: E402  (after the skip)

WORKER_MEMORY = 700 * 2**20


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                       memory_limit=WORKER_MEMORY, dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


@pytest.fixture(scope="module")
def dem(tmp_path_factory):
    """A 513 x 385 WGS 84 GeoTIFF near 8 E 46 N: 30 parts a level above its finest."""
    folder = tmp_path_factory.mktemp("dem")
    path = folder / "dem.tif"
    heights = hills(513, 385, 11) * 20.0 + 900.0
    write_geotiff(path, heights, 4326, (8.0, 46.3), (0.001, 0.001))
    return path


@pytest.fixture(scope="module")
def whole(dem, tmp_path_factory):
    """The single-process pyramids of `dem`, by options."""
    made = {}

    def of(**options):
        key = tuple(sorted(options.items()))
        if key not in made:
            out = tmp_path_factory.mktemp("whole") / "tiles"
            gridmesh.pyramid(str(dem), str(out), format="quantized-mesh", **options)
            made[key] = tree(out)
        return made[key]

    return of


CASES = [
    # a level above the finest: 30 parts
    dict(cut=-1, options={}),
    # the cut from a memory that one part of the finest two levels fits
    dict(cut=None, memory=1 << 20, options=dict(profile="mercator", gzip=True, max_error=0.5)),
    dict(cut=1, options=dict(levels=9)),
]


@pytest.mark.parametrize("case", CASES, ids=["finest-1", "memory", "one-part"])
def test_the_distributed_pyramid_is_the_single_process_one(client, dem, whole, tmp_path, case):
    options = case["options"]
    cut = case["cut"]
    if cut == -1:
        cut = gd.parts.plan(str(dem), **options)["finest_level"] - 1
    plan = gd.parts.plan(str(dem), -1 if cut is None else cut, memory=case.get("memory"),
                         **options)
    if case["cut"] != 1:
        assert plan["parts"] >= 20
    out = tmp_path / "tiles"
    with distributed.get_task_stream(client) as stream:
        summary = gd.pyramid(dem, out, client, cut=cut, memory=case.get("memory"), **options)
    assert tree(out) == whole(**options)
    if plan["parts"] >= 20:
        # The scheduler spread the builds over every worker, stealing work
        # from the busy ones.
        extensions = client.run_on_scheduler(lambda dask_scheduler: list(dask_scheduler.extensions))
        assert "stealing" in extensions
        builds = [t for t in stream.data if t["key"].startswith("gridmesh-build-")]
        assert len(builds) == plan["parts"]
        assert {t["worker"] for t in builds} == set(client.scheduler_info()["workers"])
    assert summary.tiles == plan["tiles"]
    assert [p.name for p in tmp_path.iterdir()] == ["tiles"]  # no hidden folder left


def test_a_worker_killed_in_a_build_is_replaced_and_the_pyramid_is_the_same(
        client, dem, whole, tmp_path):
    marker = tmp_path / "killed"

    class KillOnce(distributed.WorkerPlugin):
        """Ends its worker's process as the build of part 7 starts, once."""

        def transition(self, key, start, finish, **kwargs):
            if (finish == "executing" and isinstance(key, str) and key.startswith("gridmesh-build-")
                    and key.endswith("-7") and not os.path.exists(marker)):
                pathlib.Path(marker).write_text(str(os.getpid()))
                os._exit(1)

    client.register_worker_plugin(KillOnce(), name="kill-once")
    try:
        before = set(client.run(os.getpid).values())
        cut = gd.parts.plan(str(dem))["finest_level"] - 1
        gd.pyramid(dem, tmp_path / "tiles", client, cut=cut)
    finally:
        client.unregister_worker_plugin("kill-once")
    assert marker.exists()
    assert int(marker.read_text()) in before
    assert tree(tmp_path / "tiles") == whole()
    client.wait_for_workers(4, timeout=30)
    assert int(marker.read_text()) not in set(client.run(os.getpid).values())


def peak_memory():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def test_no_worker_goes_above_its_memory_limit(client, dem, tmp_path):
    # The part's budget is a share of the smallest limit, and the plan keeps to it.
    assert gd.part_memory(client) == int(WORKER_MEMORY * gd.MEMORY_SHARE)
    plan = gd.parts.plan(str(dem), memory=gd.part_memory(client))
    assert plan["part_bytes"] <= gd.part_memory(client)
    gd.pyramid(dem, tmp_path / "tiles", client)
    limits = {a: w["memory_limit"] for a, w in client.scheduler_info()["workers"].items()}
    peaks = client.run(peak_memory)
    assert peaks.keys() == limits.keys()
    for address, peak in peaks.items():
        assert 0 < peak < limits[address], address


def test_bad_input_raises_before_any_task(client, dem, tmp_path):
    with pytest.raises(gridmesh.InputError, match="unknown option 'format'"):
        gd.pyramid(dem, tmp_path / "a", client, format="3dtiles")
    with pytest.raises(gridmesh.InputError, match="profile 'utm'"):
        gd.pyramid(dem, tmp_path / "a", client, profile="utm")
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "x").write_text("x")
    with pytest.raises(gridmesh.InputError):
        gd.pyramid(dem, tmp_path / "full", client)
    with pytest.raises(gridmesh.InputError):
        gd.pyramid(tmp_path / "missing.tif", tmp_path / "b", client)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["full"]


def test_a_part_that_fails_fails_the_run_and_leaves_no_folder(client, tmp_path):
    # A mosaic of two tiles, one of them gone: the plan reads only the
    # mosaic's header, and the parts over the missing tile fail.
    heights = hills(129, 129, 2) + 500.0
    write_geotiff(tmp_path / "a.tif", heights, 4326, (8.0, 46.2), (0.001, 0.001))
    write_geotiff(tmp_path / "b.tif", heights, 4326, (8.129, 46.2), (0.001, 0.001))
    gdal.BuildVRT(str(tmp_path / "ab.vrt"), [str(tmp_path / "a.tif"), str(tmp_path / "b.tif")])
    (tmp_path / "b.tif").unlink()
    with pytest.raises(gridmesh.InputError, match=r"reading the samples failed \(.*b.tif"):
        gd.pyramid(tmp_path / "ab.vrt", tmp_path / "tiles", client, retries=0)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.tif", "ab.vrt"]


def run_module(*args):
    return subprocess.run([sys.executable, "-m", "gridmesh.distributed", *map(str, args)],
                          capture_output=True, text=True, timeout=120)


def test_the_command_writes_the_pyramid_and_refuses_in_one_line(dem, whole, tmp_path):
    done = run_module(dem, tmp_path / "tiles", "--workers", 2, "--memory", 500, "--cut", 11)
    assert done.returncode == 0, done.stderr
    assert tree(tmp_path / "tiles") == whole()
    for args in [(dem, tmp_path / "x", "--scheduler", "tcp://127.0.0.1:1", "--workers", 2),
                 (dem, tmp_path / "x", "--levels", "many"),
                 (tmp_path / "missing.tif", tmp_path / "x", "--workers", 1)]:
        done = run_module(*args)
        assert done.returncode == 2, done.stderr
        assert done.stderr.startswith("python3 -m gridmesh.distributed: error: "), done.stderr
        assert done.stderr.count("\n") == 1, done.stderr
