"""Fixtures of the gridmesh package's tests: small heightmaps written here,
and the command-line tool built beside the package, run on the same files."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

try:
    from osgeo import gdal, osr
except ImportError:  # the GeoTIFF cases are skipped
    gdal = None

TOOL = os.environ.get("GRIDMESH_TOOL", "")


def run_tool(*args, expect=0):
    """Runs the tool quietly; returns its stderr."""
    if not TOOL:
        pytest.skip("GRIDMESH_TOOL names no tool; the tests run through ctest")
    done = subprocess.run([TOOL, *map(str, args), "-q"], capture_output=True, text=True)
    assert done.returncode == expect, done.stderr
    return done.stderr


def tool_error(*args):
    """The message of the tool's one error line, for input it refuses."""
    stderr = run_tool(*args, expect=2)
    prefix = "gridmesh: error: "
    assert stderr.startswith(prefix) and stderr.count("\n") == 1, stderr
    return stderr[len(prefix):-1]


def tree(folder):
    """Every file below `folder`: relative name to bytes."""
    root = pathlib.Path(folder)
    files = sorted(p for p in root.rglob("*") if p.is_file())
    return {str(p.relative_to(root)): p.read_bytes() for p in files}


def hills(width, depth, seed):
    """Smooth heights with some noise, float32, depth rows of width."""
    rng = np.random.default_rng(seed)
    x = np.linspace(0.0, 3.0, width)
    z = np.linspace(0.0, 2.0, depth)[:, None]
    h = 40.0 * np.sin(x) * np.cos(z) + rng.normal(0.0, 0.5, (depth, width))
    return h.astype(np.float32)


def write_pgm(path, samples):
    """A binary 16-bit PGM (P5, maxval 65535, big-endian samples)."""
    depth, width = samples.shape
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (width, depth))
        f.write(samples.astype(">u2").tobytes())


def write_geotiff(path, heights, epsg, origin, cell, nodata=None):
    """A float32 GeoTIFF, north up, with `origin` its corner (x, y)."""
    if gdal is None:
        pytest.skip("GDAL's Python bindings (python3-gdal) are not installed")
    depth, width = heights.shape
    data = gdal.GetDriverByName("GTiff").Create(str(path), width, depth, 1, gdal.GDT_Float32)
    data.SetGeoTransform((origin[0], cell[0], 0.0, origin[1], 0.0, -cell[1]))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(epsg)
    data.SetProjection(srs.ExportToWkt())
    band = data.GetRasterBand(1)
    if nodata is not None:
        band.SetNoDataValue(nodata)
    band.WriteArray(heights)
    data = None


@pytest.fixture
def pgm(tmp_path):
    """A 61 x 47 16-bit PGM of random samples."""
    samples = np.random.default_rng(7).integers(0, 65536, (47, 61), dtype=np.uint16)
    path = tmp_path / "grid.pgm"
    write_pgm(path, samples)
    return path


@pytest.fixture
def utm_tif(tmp_path):
    """A 73 x 57 UTM GeoTIFF with 30 m cells and a few nodata points."""
    heights = hills(73, 57, 3) + 500.0
    heights[10:13, 20:24] = -9999.0
    path = tmp_path / "utm.tif"
    write_geotiff(path, heights, 32632, (500000.0, 5200000.0), (30.0, 30.0), nodata=-9999.0)
    return path


@pytest.fixture
def geographic_tif(tmp_path):
    """A 65 x 65 WGS 84 GeoTIFF, 0.001 degree cells, near 8 E 46 N."""
    path = tmp_path / "geo.tif"
    write_geotiff(path, hills(65, 65, 5) + 800.0, 4326, (8.0, 46.064), (0.001, 0.001))
    return path
