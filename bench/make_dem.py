# A synthetic DEM in EPSG:4326 with 1" cells at 7 E, 47 N: twelve octaves of
# warped sines (fBm, amplitude falling as wavelength^0.8, down to 5-point
# wavelengths), as a tiled, DEFLATE-compressed float32 GeoTIFF.
#   /usr/bin/python3 bench/make_dem.py 4097 dem4097.tif
import sys, numpy as np
from osgeo import gdal, osr
n = int(sys.argv[1]); name = sys.argv[2]
ds = gdal.GetDriverByName('GTiff').Create(name, n, n, 1, gdal.GDT_Float32,
        ['TILED=YES', 'BLOCKXSIZE=256', 'BLOCKYSIZE=256', 'COMPRESS=DEFLATE', 'PREDICTOR=3', 'BIGTIFF=YES'])
step = 1.0 / 3600
ds.SetGeoTransform([7.0, step, 0, 47.0, 0, -step])
s = osr.SpatialReference(); s.ImportFromEPSG(4326); ds.SetProjection(s.ExportToWkt())
b = ds.GetRasterBand(1)
x = np.arange(n, dtype=np.float64)[None, :]
rng = np.random.default_rng(7)
octaves = [(rng.uniform(0, 6.3, 4), 2.0 ** k) for k in range(12)]
for z0 in range(0, n, 512):
    z = np.arange(z0, min(n, z0 + 512), dtype=np.float64)[:, None]
    a = np.zeros((z.shape[0], n))
    for ph, f in octaves:
        w = f / 2000.0
        a += (1500.0 / f ** 0.8) * np.sin(x * w * 1.3 + ph[0] + np.sin(z * w * 0.7 + ph[1])) * np.cos(z * w * 1.1 + ph[2] + 0.5 * np.sin(x * w * 0.9 + ph[3]))
    b.WriteArray((a + 1500.0).astype(np.float32), 0, z0)
ds = None
