"""How calls run: progress callbacks, the GIL released, threads, views."""

import threading

import numpy as np
import pytest

import gridmesh
from conftest import hills


def test_progress_rises_to_one():
    seen = []
    gridmesh.mesh(hills(257, 129, 1), progress=seen.append)
    assert seen and seen[-1] == 1.0
    assert seen == sorted(seen)


def test_progress_that_raises_stops_the_read(tmp_path, utm_tif):
    def stop(fraction):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        gridmesh.read(str(utm_tif), progress=stop)


def test_progress_that_raises_is_raised_after_the_job():
    with pytest.raises(ZeroDivisionError):
        gridmesh.mesh(hills(33, 33, 1), progress=lambda fraction: 1 / 0)


def test_two_threads_mesh_at_once():
    # Each job's progress reaches the barrier from inside its C++ call, on
    # its own thread: only two jobs in flight together pass it.
    barrier = threading.Barrier(2, timeout=60)
    grids = [hills(129, 97, 1), hills(97, 129, 2)]
    meshes = [None, None]

    def work(k):
        def progress(fraction):
            if fraction == 1.0:
                barrier.wait()

        meshes[k] = gridmesh.mesh(grids[k], progress=progress)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not barrier.broken
    for k in range(2):
        alone = gridmesh.mesh(grids[k])
        assert meshes[k].positions.tobytes() == alone.positions.tobytes()
        assert meshes[k].normals.tobytes() == alone.normals.tobytes()


def test_the_gil_is_released_while_the_pyramid_runs(tmp_path, geographic_tif):
    # The pyramid reports from the runtime's workers, which take the GIL for
    # the callback while the calling thread is still inside the C++ call.
    caller = threading.get_ident()
    reporters = set()
    gridmesh.pyramid(
        str(geographic_tif),
        str(tmp_path / "p"),
        threads=2,
        progress=lambda fraction: reporters.add(threading.get_ident()),
    )
    assert reporters and caller not in reporters


def test_threads_give_the_same_bits():
    grid = hills(301, 211, 4)
    one = gridmesh.mesh(grid, threads=1)
    many = gridmesh.mesh(grid, threads=0)
    for a, b in zip(one, many):
        assert a.tobytes() == b.tobytes()


def test_arrays_are_read_only_views_that_keep_the_mesh():
    grid = hills(17, 9, 2)
    positions = gridmesh.mesh(grid, scale=(2, 3, 4)).positions
    assert not positions.flags.writeable
    assert positions.shape == (17 * 9, 3) and positions.dtype == np.float32
    # Grid point (x, z) with height h at (x*X, h*Y, z*Z).
    x, z = 5, 7
    expected = [np.float32(x * 2), grid[z, x] * np.float32(3), np.float32(z * 4)]
    assert positions[z * 17 + x].tolist() == expected


def test_converted_heights_mesh_as_float32():
    grid = hills(21, 13, 3)
    as_float32 = gridmesh.mesh(grid)
    padded = np.zeros((13, 42), np.float32)
    padded[:, ::2] = grid
    variants = (grid.astype(np.float64), np.asfortranarray(grid), grid.tolist(), padded[:, ::2])
    for heights in variants:
        other = gridmesh.mesh(heights)
        assert other.normals.tobytes() == as_float32.normals.tobytes()


def test_help_shows_the_docstrings():
    assert "Runs the grid mesh job" in gridmesh.mesh.__doc__
    assert "tool's readers" in gridmesh.read.__doc__
    assert gridmesh.write_glb.__doc__.startswith("write_glb(")
