// Validates one glTF/GLB file with the Khronos glTF validator and prints the
// report as JSON on stdout. Exit status: 0 with no errors, 1 with errors,
// 2 when the file cannot be read or parsed at all.
'use strict';
const fs = require('fs');
const validator = require('gltf-validator');

const file = process.argv[2];
if (!file) {
  console.error('usage: node validate.js FILE.glb');
  process.exit(2);
}
let bytes;
try {
  bytes = new Uint8Array(fs.readFileSync(file));
} catch (err) {
  console.error(`cannot read ${file}: ${err.message}`);
  process.exit(2);
}
// Degenerate triangles are reported as errors: the writer leaves dropped quads out.
validator
  .validateBytes(bytes, {
    uri: file,
    maxIssues: 100,
    severityOverrides: {ACCESSOR_INDEX_TRIANGLE_DEGENERATE: 0},
  })
  .then(
    (report) => {
      console.log(JSON.stringify(report, null, 2));
      process.exit(report.issues.numErrors === 0 ? 0 : 1);
    },
    (error) => {
      console.error(String(error));
      process.exit(2);
    });
