from typing import Callable, Iterator, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

class InputError(ValueError): ...
class JobError(RuntimeError): ...
class LoadError(RuntimeError): ...

Progress = Optional[Callable[[float], object]]
Pair = Union[str, Tuple[int, int]]
Heights = Union["Raster", npt.ArrayLike]

class Georeference:
    crs: str
    crs_definition: str
    cell_x: float
    cell_z: float
    geographic: bool
    placed: bool
    x0: float
    y0: float
    step_x: float
    step_z: float
    geotransform: Optional[Tuple[float, float, float, float, float, float]]

class Raster:
    width: int
    depth: int
    heights: npt.NDArray[np.float32]
    mask: Optional[npt.NDArray[np.uint8]]
    georeference: Optional[Georeference]
    format: str
    warnings: list[str]

class Mesh:
    width: int
    depth: int
    positions: npt.NDArray[np.float32]
    uvs: npt.NDArray[np.float32]
    normals: npt.NDArray[np.float32]
    indices: npt.NDArray[np.int32]
    def __iter__(self) -> Iterator[np.ndarray]: ...

class LightSummary:
    triangles: int
    warnings: list[str]
    lines: list[str]

class PyramidSummary:
    levels: int
    tiles: int
    bytes: int
    bounds: list[float]
    measured_errors: list[float]

def mesh(heights: Heights, scale: Optional[Sequence[float]] = None,
         mask: Optional[npt.ArrayLike] = None, threads: int = 0,
         progress: Progress = None) -> Mesh: ...
def light_mesh(heights: Heights, path: str, max_error: Optional[float] = None,
               max_triangles: Optional[int] = None, tile: int = 0,
               scale: Optional[Sequence[float]] = None, mask: Optional[npt.ArrayLike] = None,
               up: Optional[str] = None, threads: int = 0) -> LightSummary: ...
def read(path: str, window: Optional[Union[str, Sequence[int]]] = None,
         resample: Optional[Pair] = None, step: int = 0, z_unit: Optional[str] = None,
         reproject: Optional[str] = None, size: Optional[Pair] = None,
         sample_type: Optional[str] = None, byte_order: Optional[str] = None,
         threads: int = 0, progress: Progress = None) -> Raster: ...
def write(path: str, mesh: Mesh, up: Optional[str] = None, base: Optional[float] = None,
          keep_all_vertices: bool = False, threads: int = 0) -> None: ...
def write_glb(path: str, mesh: Mesh, up: Optional[str] = None, base: Optional[float] = None,
              keep_all_vertices: bool = False, threads: int = 0) -> None: ...
def write_obj(path: str, mesh: Mesh, up: Optional[str] = None, base: Optional[float] = None,
              keep_all_vertices: bool = False, threads: int = 0) -> None: ...
def write_ply(path: str, mesh: Mesh, up: Optional[str] = None, base: Optional[float] = None,
              keep_all_vertices: bool = False, threads: int = 0) -> None: ...
def write_stl(path: str, mesh: Mesh, up: Optional[str] = None, base: Optional[float] = None,
              keep_all_vertices: bool = False, threads: int = 0) -> None: ...
def pyramid(path: str, out_dir: str, format: str = "3dtiles", levels: int = 0,
            max_error: Optional[float] = None, scale: Optional[Sequence[float]] = None,
            quantize: bool = False, meshopt: bool = False, gzip: bool = False,
            profile: Optional[str] = None, threads: int = 0, progress: Progress = None,
            window: Optional[Union[str, Sequence[int]]] = None, resample: Optional[Pair] = None,
            step: int = 0, z_unit: Optional[str] = None,
            reproject: Optional[str] = None, memory: int = 0, implicit: bool = False,
            subtree_levels: int = 0) -> PyramidSummary: ...
