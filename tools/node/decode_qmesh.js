// Decodes every quantized-mesh tile (.terrain, gzip-compressed or not) under
// a folder with @here/quantized-mesh-decoder and prints them as JSON on
// stdout: {"z/x/y.terrain": {header, u, v, height, triangles, west, south,
// east, north, normals, metadata}, ...}. Exit status 2 when the folder cannot
// be read or a tile cannot be decoded.
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const decode = require('@here/quantized-mesh-decoder').default;

const root = process.argv[2];
if (!root) {
  console.error('usage: node decode_qmesh.js FOLDER');
  process.exit(2);
}

function tiles(folder) {
  const found = [];
  for (const entry of fs.readdirSync(folder, {withFileTypes: true})) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) {
      found.push(...tiles(full));
    } else if (entry.name.endsWith('.terrain')) {
      found.push(full);
    }
  }
  return found;
}

const result = {};
try {
  for (const file of tiles(root).sort()) {
    let bytes = fs.readFileSync(file);
    if (bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b) bytes = zlib.gunzipSync(bytes);
    // The decoder reads typed arrays at offsets from the buffer's start.
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
    const tile = decode(buffer);
    const n = tile.vertexData.length / 3;
    const list = (a) => Array.from(a);
    result[path.relative(root, file).split(path.sep).join('/')] = {
      header: tile.header,
      u: list(tile.vertexData.subarray(0, n)),
      v: list(tile.vertexData.subarray(n, 2 * n)),
      height: list(tile.vertexData.subarray(2 * n, 3 * n)),
      triangles: list(tile.triangleIndices),
      west: list(tile.westIndices),
      south: list(tile.southIndices),
      east: list(tile.eastIndices),
      north: list(tile.northIndices),
      normals: tile.extensions.vertexNormals ? list(tile.extensions.vertexNormals) : [],
      metadata: tile.extensions.metadata || null,
    };
  }
} catch (err) {
  console.error(`cannot decode under ${root}: ${err.message}`);
  process.exit(2);
}
console.log(JSON.stringify(result));
