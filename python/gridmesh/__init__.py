"""gridmesh: grids of heights in, the buffers of renderable meshes out.

The grid mesh job and the terrain library of the gridmesh command-line tool:

    import gridmesh
    dem = gridmesh.read("dem.tif")                  # heights and georeference
    mesh = gridmesh.mesh(dem)                       # positions, uvs, normals, indices
    gridmesh.write_glb("dem.glb", mesh)
    gridmesh.light_mesh(dem, "light.glb", max_error=0.2)
    gridmesh.pyramid("dem.tif", "tiles/", format="3dtiles")

Every call releases the GIL while it works; `threads=` sets its workers (0:
one per core). Bad input raises InputError (a ValueError) with the tool's
message, a failed job JobError. gridmesh.distributed builds quantized-mesh
pyramids of DEMs larger than one machine on Dask's distributed scheduler.
"""

from ._gridmesh import (
    Georeference,
    InputError,
    JobError,
    LightSummary,
    LoadError,
    Mesh,
    PyramidSummary,
    Raster,
    __version__,
    light_mesh,
    mesh,
    pyramid,
    read,
    write,
    write_glb,
    write_obj,
    write_ply,
    write_stl,
)

__all__ = [
    "Georeference",
    "InputError",
    "JobError",
    "LightSummary",
    "LoadError",
    "Mesh",
    "PyramidSummary",
    "Raster",
    "light_mesh",
    "mesh",
    "pyramid",
    "read",
    "write",
    "write_glb",
    "write_obj",
    "write_ply",
    "write_stl",
]
