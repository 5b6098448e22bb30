"""Bad input raises gridmesh.InputError with the tool's own message."""

import numpy as np
import pytest

import gridmesh
from conftest import tool_error, write_pgm


@pytest.fixture
def files(tmp_path, utm_tif, pgm):
    (tmp_path / "not.png").write_bytes(b"this is no picture")
    (tmp_path / "short.r16").write_bytes(b"\0" * 10)
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "x").write_bytes(b"x")
    return {
        "missing": str(tmp_path / "missing.tif"),
        "not_png": str(tmp_path / "not.png"),
        "short_raw": str(tmp_path / "short.r16"),
        "tif": str(utm_tif),
        "pgm": str(pgm),
        "folder": str(tmp_path),
        "full": str(tmp_path / "full"),
        "out": str(tmp_path / "out.glb"),
    }


# (the tool's arguments, the package's call), each refused with one message.
CASES = {
    "missing file": (["{missing}", "-o", "{out}"], lambda f: gridmesh.read(f["missing"])),
    "not a PNG": (["{not_png}", "-o", "{out}"], lambda f: gridmesh.read(f["not_png"])),
    "a folder": (["{folder}", "-o", "{out}"], lambda f: gridmesh.read(f["folder"])),
    "short raw": (
        ["{short_raw}", "--size", "4x4", "-o", "{out}"],
        lambda f: gridmesh.read(f["short_raw"], size=(4, 4)),
    ),
    "window outside": (
        ["{tif}", "--window", "60,0,20,20", "-o", "{out}"],
        lambda f: gridmesh.read(f["tif"], window=(60, 0, 20, 20)),
    ),
    "window text": (
        ["{tif}", "--window", "1,2,3", "-o", "{out}"],
        lambda f: gridmesh.read(f["tif"], window="1,2,3"),
    ),
    "resample text": (
        ["{tif}", "--resample", "big", "-o", "{out}"],
        lambda f: gridmesh.read(f["tif"], resample="big"),
    ),
    "GDAL option on a PGM": (
        ["{pgm}", "--window", "0,0,4,4", "-o", "{out}"],
        lambda f: gridmesh.read(f["pgm"], window=(0, 0, 4, 4)),
    ),
    "raw option on a GeoTIFF": (
        ["{tif}", "--sample-type", "s16", "-o", "{out}"],
        lambda f: gridmesh.read(f["tif"], sample_type="s16"),
    ),
    "sample type": (
        ["{short_raw}", "--sample-type", "u8", "-o", "{out}"],
        lambda f: gridmesh.read(f["short_raw"], sample_type="u8"),
    ),
    "z unit": (
        ["{tif}", "--z-unit", "yards", "-o", "{out}"],
        lambda f: gridmesh.read(f["tif"], z_unit="yards"),
    ),
    "pyramid into a full folder": (
        ["{tif}", "--pyramid", "-o", "{full}/"],
        lambda f: gridmesh.pyramid(f["tif"], f["full"]),
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_refusals_carry_the_tools_message(files, case):
    arguments, call = CASES[case]
    expected = tool_error(*(a.format(**files) for a in arguments))
    with pytest.raises(gridmesh.InputError) as raised:
        call(files)
    assert str(raised.value) == expected
    assert isinstance(raised.value, ValueError)


@pytest.mark.parametrize(
    "heights, kwargs, part",
    [
        (np.zeros(5, np.float32), {}, "2-D array"),
        (np.zeros((3, 3), np.float32), {"mask": np.ones((3, 3))}, "2 rows of 2"),
        (np.array([[0, np.nan], [0, 0]], np.float32), {}, "NaN"),
        (np.zeros((3, 3), np.float32), {"scale": (0, 1, 1)}, "greater than 0"),
        (np.zeros((3, 3), np.float32), {"threads": -1}, "threads"),
        (np.full((3, 3), 3e38, np.float32), {"scale": (1, 10, 1)}, "beyond float's range"),
    ],
)
def test_bad_grids_are_refused(heights, kwargs, part):
    with pytest.raises(gridmesh.InputError, match=part):
        gridmesh.mesh(heights, **kwargs)


def test_writers_refuse_unknown_formats_and_keep_no_file(tmp_path):
    mesh = gridmesh.mesh(np.zeros((3, 3), np.float32))
    with pytest.raises(gridmesh.InputError, match="unknown mesh format"):
        gridmesh.write(str(tmp_path / "mesh.fbx"), mesh)
    with pytest.raises(gridmesh.InputError, match="base"):
        gridmesh.write_stl(str(tmp_path / "mesh.stl"), mesh, base=-1)
    assert list(tmp_path.iterdir()) == []


def test_light_mesh_checks_its_request(tmp_path):
    grid = np.zeros((9, 9), np.float32)
    with pytest.raises(gridmesh.InputError, match="needs max_error"):
        gridmesh.light_mesh(grid, str(tmp_path / "a.glb"))
    with pytest.raises(gridmesh.InputError, match="name the file .glb"):
        gridmesh.light_mesh(grid, str(tmp_path / "a.obj"), max_error=0.1, tile=4)
    with pytest.raises(gridmesh.InputError, match="finite height difference"):
        gridmesh.light_mesh(grid, str(tmp_path / "a.glb"), max_error=float("nan"))


def test_pyramid_checks_its_options(tmp_path, pgm):
    with pytest.raises(gridmesh.InputError, match="use 3dtiles"):
        gridmesh.pyramid(str(pgm), str(tmp_path / "p"), format="cesium")
    with pytest.raises(gridmesh.InputError, match="applies to format='quantized-mesh'"):
        gridmesh.pyramid(str(pgm), str(tmp_path / "p"), gzip=True)
    with pytest.raises(gridmesh.InputError, match="needs a DEM in longitude and latitude"):
        gridmesh.pyramid(str(pgm), str(tmp_path / "p"), format="quantized-mesh")
    assert not (tmp_path / "p").exists()
