"""The package's outputs against the command-line tool's, byte for byte, on
the same files."""

import json
import struct

import numpy as np
import pytest

import gridmesh
from conftest import run_tool, tree


def glb_attributes(path):
    """POSITION, TEXCOORD_0 and NORMAL of a .glb's first primitive, and its indices."""
    data = open(path, "rb").read()
    json_length = struct.unpack_from("<I", data, 12)[0]
    doc = json.loads(data[20 : 20 + json_length])
    binary = data[20 + json_length + 8 :]
    primitive = doc["meshes"][0]["primitives"][0]

    def accessor(index, dtype, width):
        a = doc["accessors"][index]
        view = doc["bufferViews"][a["bufferView"]]
        start = view.get("byteOffset", 0) + a.get("byteOffset", 0)
        count = a["count"] * {"VEC3": 3, "VEC2": 2, "SCALAR": 1}[a["type"]]
        return np.frombuffer(binary, dtype, count, start).reshape(-1, width)

    attributes = primitive["attributes"]
    return (
        accessor(attributes["POSITION"], "<f4", 3),
        accessor(attributes["TEXCOORD_0"], "<f4", 2),
        accessor(attributes["NORMAL"], "<f4", 3),
        accessor(primitive["indices"], "<u4", 3),
    )


def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("extension", [".glb", ".obj", ".ply", ".stl"])
def test_dense_mesh_files_equal_the_tools(tmp_path, pgm, extension):
    run_tool(pgm, "-o", tmp_path / ("tool" + extension))
    mesh = gridmesh.mesh(gridmesh.read(str(pgm)))
    gridmesh.write(str(tmp_path / ("py" + extension)), mesh)
    getattr(gridmesh, "write_" + extension[1:])(str(tmp_path / ("py2" + extension)), mesh)
    tool = (tmp_path / ("tool" + extension)).read_bytes()
    assert (tmp_path / ("py" + extension)).read_bytes() == tool
    assert (tmp_path / ("py2" + extension)).read_bytes() == tool


def test_mesh_arrays_are_the_tools_buffers(tmp_path, pgm):
    run_tool(pgm, "-o", tmp_path / "tool.glb")
    positions, uvs, normals, indices = glb_attributes(tmp_path / "tool.glb")
    raster = gridmesh.read(str(pgm))
    mesh = gridmesh.mesh(raster)
    assert (mesh.width, mesh.depth) == (61, 47)
    assert same_bits(mesh.positions, positions)
    assert same_bits(mesh.uvs, uvs)
    assert same_bits(mesh.normals, normals)
    assert same_bits(mesh.indices.astype("<u4"), indices)
    # The same heights as a plain array, and the arrays a Mesh unpacks to.
    again = gridmesh.mesh(np.array(raster.heights), threads=1)
    for a, b in zip(again, (mesh.positions, mesh.uvs, mesh.normals, mesh.indices)):
        assert same_bits(a, b)



@pytest.fixture
def mask_pgm(tmp_path):
    keep = np.ones((46, 60), np.uint16) * 65535
    keep[5:20, 7:30] = 0
    path = tmp_path / "mask.pgm"
    from conftest import write_pgm

    write_pgm(path, keep)
    return path, keep != 0


def test_scale_and_mask(tmp_path, pgm, mask_pgm):
    mask_path, keep = mask_pgm
    run_tool(pgm, "-o", tmp_path / "tool.glb", "--scale", "2,30,0.5", "--mask", mask_path)
    mesh = gridmesh.mesh(gridmesh.read(str(pgm)), scale=(2, 30, 0.5), mask=keep)
    gridmesh.write_glb(str(tmp_path / "py.glb"), mesh)
    assert (tmp_path / "py.glb").read_bytes() == (tmp_path / "tool.glb").read_bytes()
    assert not mesh.indices.reshape(46, 60, 6)[5:20, 7:30].any()


def test_georeferenced_mesh_as_the_tools(tmp_path, utm_tif):
    run_tool(utm_tif, "-o", tmp_path / "tool.glb")
    raster = gridmesh.read(str(utm_tif))
    g = raster.georeference
    assert (g.cell_x, g.cell_z, g.crs_definition, g.geographic) == (30.0, 30.0, "EPSG:32632", False)
    assert g.geotransform == (500000.0, 30.0, 0.0, 5200000.0, 0.0, -30.0)
    assert raster.mask is not None and not raster.mask[9:13, 19:24].any()
    gridmesh.write_glb(str(tmp_path / "py.glb"), gridmesh.mesh(raster))
    assert (tmp_path / "py.glb").read_bytes() == (tmp_path / "tool.glb").read_bytes()


def test_read_options_as_the_tools(tmp_path, utm_tif):
    run_tool(utm_tif, "-o", tmp_path / "tool.ply", "--window", "3,4,40,30", "--resample", "21x16")
    raster = gridmesh.read(str(utm_tif), window=(3, 4, 40, 30), resample="21x16")
    assert raster.heights.shape == (16, 21)
    gridmesh.write_ply(str(tmp_path / "py.ply"), gridmesh.mesh(raster))
    assert (tmp_path / "py.ply").read_bytes() == (tmp_path / "tool.ply").read_bytes()


def test_solid_base_as_the_tools(tmp_path, pgm):
    run_tool(pgm, "-o", tmp_path / "tool.stl", "--base", "0.5")
    gridmesh.write_stl(str(tmp_path / "py.stl"), gridmesh.mesh(gridmesh.read(str(pgm))), base=0.5)
    assert (tmp_path / "py.stl").read_bytes() == (tmp_path / "tool.stl").read_bytes()


@pytest.mark.parametrize(
    "options, kwargs",
    [
        (["--max-error", "0.01"], {"max_error": 0.01}),
        (["--max-triangles", "500"], {"max_triangles": 500}),
        (["--max-error", "0.02", "--tile", "17"], {"max_error": 0.02, "tile": 17}),
    ],
)
def test_light_mesh_as_the_tools(tmp_path, utm_tif, options, kwargs):
    run_tool(utm_tif, "-o", tmp_path / "tool.glb", *options)
    summary = gridmesh.light_mesh(gridmesh.read(str(utm_tif)), str(tmp_path / "py.glb"), **kwargs)
    assert summary.triangles > 0
    assert (tmp_path / "py.glb").read_bytes() == (tmp_path / "tool.glb").read_bytes()


def test_light_tile_folder_as_the_tools(tmp_path, pgm):
    run_tool(pgm, "-o", str(tmp_path / "tool") + "/", "--max-error", "0.05", "--tile", "20")
    raster = gridmesh.read(str(pgm))
    gridmesh.light_mesh(raster, str(tmp_path / "py") + "/", max_error=0.05, tile=20)
    assert tree(tmp_path / "py") == tree(tmp_path / "tool")


@pytest.mark.parametrize(
    "options, kwargs",
    [
        ([], {}),
        (["3dtiles", "--quantize", "--levels", "2"], {"quantize": True, "levels": 2}),
        (["quantized-mesh", "--gzip"], {"format": "quantized-mesh", "gzip": True}),
        (["quantized-mesh", "--memory", "16"], {"format": "quantized-mesh", "memory": 16}),
        (["3dtiles", "--implicit", "--memory", "16"], {"implicit": True, "memory": 16}),
    ],
)
def test_pyramid_as_the_tools(tmp_path, geographic_tif, options, kwargs):
    run_tool(geographic_tif, "--pyramid", *options, "-o", str(tmp_path / "tool") + "/")
    summary = gridmesh.pyramid(str(geographic_tif), str(tmp_path / "py") + "/", **kwargs)
    files = tree(tmp_path / "py")
    assert files == tree(tmp_path / "tool")
    assert summary.tiles == sum(name.endswith((".glb", ".terrain")) for name in files)
    assert summary.levels == len(summary.bounds) == len(summary.measured_errors)


def test_pyramid_of_a_grid_without_georeference(tmp_path, pgm):
    run_tool(pgm, "--pyramid", "--scale", "10,100,10", "-o", str(tmp_path / "tool") + "/")
    gridmesh.pyramid(str(pgm), str(tmp_path / "py"), scale=(10, 100, 10))
    assert tree(tmp_path / "py") == tree(tmp_path / "tool")


def test_light_mesh_with_a_mask_as_the_tools(tmp_path, pgm, mask_pgm):
    mask_path, keep = mask_pgm
    run_tool(pgm, "-o", tmp_path / "tool.glb", "--max-error", "0.05", "--mask", mask_path)
    heights = np.array(gridmesh.read(str(pgm)).heights)
    gridmesh.light_mesh(heights, str(tmp_path / "py.glb"), max_error=0.05, mask=keep)
    assert (tmp_path / "py.glb").read_bytes() == (tmp_path / "tool.glb").read_bytes()
