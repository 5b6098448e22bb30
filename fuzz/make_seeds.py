#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (fuzz/corpus/): one file per job shape.

The bytes follow the field order that fuzz/job_input.cpp decodes; every
byte string is a valid job, so these seeds only steer the fuzzer towards
the interesting shapes (whole grids, narrowed views, every failure kind,
sizes at the edges of 32-bit index arithmetic). Run it from anywhere;
it replaces the corpus folder's contents.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SPECIAL = [0, -1, -2, -2**31, 2**31 - 1, 46340, 46341, 65535, 65536, 65537, 32768, 1 << 30,
           (1 << 30) + 1, 357913942, 715827883, 1073741823, 2147483646]
SCALE = {1.0: 0, -1.0: 1, 0.5: 2, 2.0: 3, 3.0: 4, 0.25: 5, 0.0: 6, 1e20: 9, 7.25: 14, -3.0: 15}
NAN, INF, NEGZERO, TINY = 12, 10, 7, 8  # table positions without a plain float key


def dim(v):
    if 1 <= v <= 24:
        return bytes([v - 1])
    if v in SPECIAL:
        return bytes([224 + SPECIAL.index(v)])
    return bytes([255]) + struct.pack('<i', v)


def scale(v):
    if isinstance(v, tuple):  # ('bits', u32) or ('table', k)
        return bytes([v[1]]) if v[0] == 'table' else bytes([192]) + struct.pack('<I', v[1])
    return bytes([SCALE[v]])


def view(length_mode=0, range_mode=0, range_bytes=b'', version_mode=0, version_bytes=b'',
         placement=0):
    out = bytes([length_mode]) + (b'\x05' if length_mode >= 230 else b'')
    out += bytes([range_mode]) + range_bytes
    out += bytes([version_mode]) + version_bytes
    return out + bytes([placement])


def job(width, depth, scales=(1.0, 1.0, 1.0), views=None, flags=1, refuse=0, job_index=0,
        chain=0x5eed0, fill=0xa5, ranges=b'\x00\x00', heights=b'\x01', mask=b'\x00', kernel=None):
    views = views or [view(placement=k % 2) for k in range(6)]
    out = bytes([flags]) + dim(width) + dim(depth) + b''.join(scale(s) for s in scales)
    out += b''.join(views)
    out += bytes([refuse]) + struct.pack('<iI', job_index, chain) + bytes([fill])
    out += ranges + heights + mask
    # The kernel byte follows the bulk contents (auto when left out).
    return out + (bytes([kernel]) if kernel is not None else b'')


def tiling(chunk, patch=0):
    return bytes([(chunk - 1) % 64, patch])


def explicit(*ranges):
    """Each range: (mode byte, field bytes, patch byte[, view, first, last])."""
    out = bytes([len(ranges)])
    for mode, fields, patch, *set_view in ranges:
        out += bytes([mode]) + fields + bytes([patch]) + bytes(set_view)
    return out


def ints(values):
    return bytes(v & 0xff for v in values)


def raw_heights(values):
    return b'\x04' + b''.join(struct.pack('<f', v) for v in values)


seeds = {
    # Whole jobs that succeed.
    'grid_3x2': job(3, 2, ranges=tiling(6)),
    'grid_4x3_ramp': job(4, 3, ranges=tiling(4), heights=b'\x01'),
    'grid_4x3_scaled': job(4, 3, scales=(2.0, 0.5, 3.0), ranges=tiling(5),
                           heights=b'\x02' + ints(range(12))),
    'grid_1x5': job(1, 5, ranges=tiling(2), heights=b'\x02' + ints([3, 6, 2, 5, 1])),
    'grid_5x1': job(5, 1, ranges=tiling(3), heights=b'\x03' + ints([9, -4, 7, 0, 2])),
    'grid_1x1': job(1, 1, ranges=tiling(1)),
    'grid_24x24_flat7': job(24, 24, ranges=tiling(37), heights=bytes([7 * 5])),
    'grid_17x9_raw': job(17, 9, scales=(0.25, 7.25, -3.0), ranges=tiling(13),
                         heights=raw_heights([(k * 37 % 101) - 50.5 for k in range(153)])),
    'grid_9x7_mask_bytes': job(9, 7, ranges=tiling(8), mask=b'\x02' + ints(range(0, 240, 5))),
    'grid_6x6_mask_zero': job(6, 6, ranges=tiling(64), mask=b'\x01'),
    'scale_zero_x': job(3, 3, scales=(0.0, 1.0, 1.0), ranges=tiling(9)),
    'scale_nan_inf': job(5, 4, scales=(('table', NAN), ('table', INF), ('table', NEGZERO)),
                         ranges=tiling(7), heights=b'\x01'),
    'scale_raw_bits': job(4, 4, scales=(('bits', 0x00800000), ('bits', 0x7f7fffff),
                                        ('table', TINY)), ranges=tiling(3)),
    'heights_nan_inf': job(4, 3, ranges=tiling(12),
                           heights=raw_heights([float('nan'), float('inf'), -0.0, 1e38] * 3)),
    # The host narrows the output views to each range: still succeeds.
    'narrow_outputs': job(7, 5, ranges=tiling(6, patch=1)),
    'narrow_outputs_chunk1': job(4, 4, ranges=tiling(1, patch=1)),
    # Narrowed heights, mask or triangles: the restricted-range report.
    'narrow_heights': job(6, 5, ranges=tiling(7, patch=2)),
    'narrow_quad_views': job(6, 5, ranges=tiling(4, patch=4)),
    'set_one_view': job(5, 5, flags=0, ranges=explicit((5, b'\x18', 8, 0, 3, 9))),
    'set_view_empty': job(5, 5, flags=0, ranges=explicit((5, b'\x18', 8, 5, 9, 3))),
    # Past the end of the buffers: the length report.
    'index_past_end': job(4, 3, flags=1 | 4, ranges=tiling(5)),
    'short_heights': job(5, 4, views=[view(length_mode=160)] + [view()] * 5, ranges=tiling(20)),
    'short_triangles': job(5, 4, views=[view()] * 5 + [view(length_mode=161)], ranges=tiling(4)),
    'long_vertices': job(3, 3, views=[view()] * 2 + [view(length_mode=200)] + [view()] * 3,
                         ranges=tiling(9)),
    'narrowed_normals': job(6, 4, views=[view()] * 4 + [view(range_mode=208,
                                                               range_bytes=b'\x03\x00\x0a\x00')]
                            + [view()], ranges=tiling(24)),
    'empty_permitted_uvs': job(4, 4, views=[view()] * 3 + [view(range_mode=176,
                                                                  range_bytes=b'\x02\x00')]
                               + [view()] * 2, ranges=tiling(16)),
    # Grid sizes the library refuses, and ones whose index arithmetic wraps.
    'width_zero': job(0, 4, ranges=tiling(4)),
    'depth_zero': job(4, 0, ranges=tiling(4)),
    'width_negative': job(-1, 3, ranges=tiling(2)),
    'width_min_depth_min': job(-2**31, -2**31, ranges=tiling(2)),
    'width_zero_empty_ranges': job(0, 3, flags=0, ranges=explicit((2, b'\x00' * 4, 0),
                                                                  (1, b'\x04\x00', 0))),
    'width_huge_depth_2': job(2147483646, 2, views=[view(length_mode=230)] + [view()] * 5,
                              ranges=tiling(8)),
    'width_46341_square': job(46341, 46341, ranges=tiling(16)),
    'width_65536_depth_32768': job(65536, 32768, ranges=tiling(3)),
    'width_1_depth_max': job(1, 2**31 - 1, ranges=tiling(64)),
    'sextuple_overflow': job(357913942, 3, ranges=tiling(2)),
    # Permission tests that go to the host, allowed and refused.
    'reads_to_host': job(3, 3, views=[view(version_mode=8)] * 6, ranges=tiling(9)),
    'writes_to_host': job(3, 3, views=[view(version_mode=16)] * 6, ranges=tiling(4)),
    'bit2_ignored': job(4, 2, views=[view(version_mode=32)] * 6, ranges=tiling(8)),
    'refuse_third_check': job(3, 3, views=[view(version_mode=96)] * 6, refuse=3,
                              ranges=tiling(9)),
    'refuse_mask_read': job(3, 2, views=[view()] + [view(version_mode=8)] + [view()] * 4,
                            refuse=1, ranges=tiling(6)),
    'raw_version_words': job(3, 3, views=[view(version_mode=192, version_bytes=b'\x0d\x00\x09\x00')]
                             * 6, ranges=tiling(9)),
    # Ranges of every kind: empty, reversed, negative, at the int32 edges.
    'ranges_mixed': job(8, 1, flags=0, ranges=explicit(
        (2, struct.pack('<i', 3), 0), (1, b'\x05\x02', 0), (5, b'\x01', 1), (5, b'\x02', 1),
        (0, b'\xfe\x04', 0))),
    'ranges_int_edges': job(4, 4, flags=0, ranges=explicit(
        (4, b'\x06\x00', 0), (4, b'\x00\x06', 0), (4, b'\x80\x81', 1),
        (3, struct.pack('<ii', -2**31, 2**31 - 1), 0))),
    'ranges_raw_wide': job(3, 3, flags=0, ranges=explicit(
        (3, struct.pack('<ii', 2**31 - 1, -2**31), 0), (3, struct.pack('<ii', 0, 9), 0))),
    'job_index_and_chain': job(3, 3, job_index=-123456, chain=0, ranges=tiling(2)),
    # The library's kernels: 0 auto, 1 per access, 2 scalar, 3 SSE2, 4 AVX2, 5 NEON; plus 8 in
    # place, 16 streaming stores. Long ranges, so the fast path takes them.
    'kernel_per_access': job(24, 20, ranges=tiling(64, patch=1), heights=b'\x01', kernel=1),
    'kernel_scalar': job(24, 20, ranges=tiling(64, patch=1), heights=b'\x01', kernel=2),
    'kernel_sse2': job(24, 20, ranges=tiling(64, patch=1), heights=b'\x01', kernel=3),
    'kernel_avx2': job(24, 20, ranges=tiling(64, patch=1), heights=b'\x01', kernel=4),
    'kernel_avx2_streaming': job(23, 17, ranges=tiling(37), heights=b'\x01', mask=b'\x01',
                                 kernel=4 | 16),
    'kernel_sse2_in_place': job(17, 24, scales=(0.25, 7.25, -3.0), ranges=tiling(50),
                                heights=b'\x01', kernel=3 | 8),
    'kernel_avx2_narrow_heights': job(20, 20, ranges=tiling(40, patch=2), heights=b'\x01',
                                      kernel=4),
    'kernel_avx2_raw': job(24, 20, scales=(0.25, 7.25, -3.0), ranges=tiling(64, patch=1),
                           heights=raw_heights([((k * 7919) % 2003) / 7.0 - 140.3
                                                for k in range(480)]), kernel=4),
    'kernel_sse2_raw': job(24, 20, scales=(2.0, 0.5, 3.0), ranges=tiling(48),
                           heights=raw_heights([((k * 104729) % 997) / 3.0 - 150.7
                                                for k in range(480)]), kernel=3),
    'kernel_scalar_raw': job(19, 21, ranges=tiling(33, patch=1),
                             heights=raw_heights([((k * 613) % 409) * 0.37 - 70.1
                                                  for k in range(399)]), kernel=2),
    'kernel_avx2_reads_to_host': job(16, 16, views=[view(version_mode=8)] * 6,
                                     ranges=tiling(64), heights=b'\x01', kernel=4),
}

corpus = os.path.join(HERE, 'corpus')
os.makedirs(corpus, exist_ok=True)
for name in os.listdir(corpus):
    os.remove(os.path.join(corpus, name))
for name, data in seeds.items():
    with open(os.path.join(corpus, name), 'wb') as f:
        f.write(data)
print(f'{len(seeds)} seeds in {corpus}')
