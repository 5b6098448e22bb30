// The page of `gridmesh view`: the served folder's tiles seen from above, lit
// and tinted as the tool's --preview hillshade: +x to the right, +z down the
// picture, the sun in the north-west (-x, -z) 45 degrees up, the tint running
// from the lowest to the highest point.
//
// tiles/tileset.json (3D Tiles) is shown with 3d-tiles-renderer; otherwise
// tiles/tiles.json lists one .glb per tile, each read with GLTFLoader.
// When the tiles are drawn the page sets window.gridmeshReady = {tiles, source};
// on failure window.gridmeshError holds the message.
//
// Query parameters: background=RRGGBB (the colour around the terrain).
import * as THREE from 'three';
import {GLTFLoader} from 'three/addons/loaders/GLTFLoader.js';
import {MapControls} from 'three/addons/controls/MapControls.js';
import {TilesRenderer} from '3d-tiles-renderer/three';
import {GLTFExtensionsPlugin, ReorientationPlugin} from '3d-tiles-renderer/three/plugins';
import {ImplicitTilingPlugin} from '3d-tiles-renderer/core/plugins';
import {MeshoptDecoder} from 'three/addons/libs/meshopt_decoder.module.js';

const params = new URLSearchParams(location.search);
const background = /^[0-9a-fA-F]{6}$/.test(params.get('background') ?? '') ?
    new THREE.Color(`#${params.get('background')}`) : new THREE.Color('#1e2630');
const status = document.getElementById('status');

// The preview's height tint (stops in 0-255 sRGB) and shading, written out in
// the shader so that the page's colours are the preview's, not a lighting model's.
const material = new THREE.ShaderMaterial({
  uniforms: {low: {value: 0}, range: {value: 1}, sun: {value: new THREE.Vector3(-0.5, 0.70710677, -0.5)}},
  vertexShader: `
    uniform float low, range;
    varying vec3 vNormal;
    varying float vHeight;
    void main() {
      vec4 world = modelMatrix * vec4(position, 1.0);
      vHeight = (world.y - low) / range;
      // The inverse transpose: quantized tiles scale their nodes unevenly.
      vNormal = transpose(inverse(mat3(modelMatrix))) * normal;
      gl_Position = projectionMatrix * viewMatrix * world;
    }`,
  fragmentShader: `
    uniform vec3 sun;
    varying vec3 vNormal;
    varying float vHeight;
    vec3 tint(float t) {
      const float at[6] = float[6](0.0, 0.30, 0.55, 0.75, 0.90, 1.0);
      const vec3 color[6] = vec3[6](vec3(46, 92, 58), vec3(104, 140, 74), vec3(150, 128, 90),
                                    vec3(128, 116, 106), vec3(200, 196, 192), vec3(250, 250, 252));
      t = clamp(t, 0.0, 1.0);
      for (int i = 1; i < 6; ++i) {
        if (t <= at[i]) return mix(color[i - 1], color[i], (t - at[i - 1]) / (at[i] - at[i - 1]));
      }
      return color[5];
    }
    void main() {
      float lambert = max(0.0, dot(normalize(vNormal), sun));
      float shade = clamp(0.2 + 0.8 * lambert / sun.y, 0.0, 1.25);
      gl_FragColor = vec4(clamp(tint(vHeight) * shade / 255.0, 0.0, 1.0), 1.0);
    }`,
});

const renderer = new THREE.WebGLRenderer({antialias: false});
renderer.setPixelRatio(window.devicePixelRatio);
renderer.setSize(window.innerWidth, window.innerHeight);
renderer.setClearColor(background);
document.body.appendChild(renderer.domElement);

const scene = new THREE.Scene();
const camera = new THREE.OrthographicCamera(-1, 1, 1, -1, 0.1, 10);
const controls = new MapControls(camera, renderer.domElement);
controls.screenSpacePanning = true;
let bounds = null;  // the terrain's THREE.Box3 in scene coordinates
let tiles = null;   // the TilesRenderer of a tileset.json
let northIsPlusZ = false;  // a georeferenced tileset's frame: x west, z north

// The whole footprint in view from straight above, north (-z) up, with a margin.
function frame() {
  if (!bounds) return;
  const size = bounds.getSize(new THREE.Vector3());
  const center = bounds.getCenter(new THREE.Vector3());
  const aspect = window.innerWidth / window.innerHeight;
  const half = 0.55 * Math.max(size.x / aspect, size.z, 1e-6);
  camera.left = -half * aspect;
  camera.right = half * aspect;
  camera.top = half;
  camera.bottom = -half;
  const lift = size.y + Math.max(size.x, size.z) + 1;
  camera.near = 0.5;
  camera.far = 2 * lift + size.y + 1;
  camera.zoom = 1;
  // A hair south of the centre, so that north is up on the screen.
  const south = northIsPlusZ ? -1 : 1;
  camera.position.set(center.x, bounds.max.y + lift, center.z + south * lift * 1e-6);
  controls.target.copy(center);
  controls.update();
  camera.updateProjectionMatrix();
  material.uniforms.low.value = bounds.min.y;
  material.uniforms.range.value = size.y > 0 ? size.y : 1;
}

function fail(message) {
  window.gridmeshError = message;
  status.textContent = `gridmesh view: ${message}`;
  status.className = 'error';
}

// Waits for two drawn frames so that a screenshot taken after shows them.
function ready(info) {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    status.remove();
    window.gridmeshReady = info;
  }));
}

async function showTilesJson() {
  const response = await fetch('/tiles/tiles.json');
  if (!response.ok) throw new Error(`tiles/tiles.json: ${response.status} ${response.statusText}`);
  const index = await response.json();
  const loader = new GLTFLoader();
  const loaded = await Promise.all(index.tiles.map((t) => loader.loadAsync(`/tiles/${t.file}`)));
  bounds = new THREE.Box3();
  for (const gltf of loaded) {
    gltf.scene.traverse((object) => {
      if (object.isMesh) object.material = material;
    });
    scene.add(gltf.scene);
    bounds.expandByObject(gltf.scene);
  }
  frame();
  ready({tiles: loaded.length, source: 'tiles.json'});
}

function showTileset() {
  tiles = new TilesRenderer('/tiles/tileset.json');
  // A georeferenced tileset is brought from the globe to the origin, local up
  // along +y, north along +z; a local one (z up) is turned to y up.
  tiles.registerPlugin(new ReorientationPlugin({up: '+z', recenter: true}));
  // Tiles compressed with EXT_meshopt_compression (gridmesh --meshopt).
  tiles.registerPlugin(new GLTFExtensionsPlugin({meshoptDecoder: MeshoptDecoder}));
  // Implicit tiling (gridmesh --implicit): the quadtree read from its subtree files.
  tiles.registerPlugin(new ImplicitTilingPlugin());
  tiles.setCamera(camera);
  tiles.setResolutionFromRenderer(camera, renderer);
  scene.add(tiles.group);
  tiles.addEventListener('load-model', ({scene: model}) => {
    model.traverse((object) => {
      if (object.isMesh) object.material = material;
    });
  });
  tiles.addEventListener('load-error', ({url, error}) => fail(`${url}: ${error.message}`));
  // The plugin has placed the group by the time this runs (it listens first).
  tiles.addEventListener('load-root-tileset', () => {
    const sphere = new THREE.Sphere();
    tiles.getBoundingSphere(sphere);
    northIsPlusZ = sphere.center.length() > 0.5 * Math.min(...tiles.ellipsoid.radius);
    // The root's oriented box, its corners in the scene: on the globe its
    // axis-aligned box in earth-centred axes would be far larger.
    const box = new THREE.Box3();
    const toGroup = new THREE.Matrix4();
    tiles.group.updateMatrixWorld(true);
    if (tiles.getOrientedBoundingBox(box, toGroup)) {
      toGroup.premultiply(tiles.group.matrixWorld);
      bounds = new THREE.Box3();
      for (let i = 0; i < 8; ++i) {
        bounds.expandByPoint(new THREE.Vector3(i & 1 ? box.max.x : box.min.x,
                                               i & 2 ? box.max.y : box.min.y,
                                               i & 4 ? box.max.z : box.min.z).applyMatrix4(toGroup));
      }
      // The sun stays in the north-west: here west is +x and north +z.
      if (northIsPlusZ) material.uniforms.sun.value.set(0.5, 0.70710677, 0.5);
      frame();
    }
  });
}

// A tileset is drawn once nothing is queued, loading or parsing a few frames
// after it was framed.
let settledFrames = 0;
function tilesetSettled() {
  const {queued, downloading, parsing} = tiles.stats;
  const idle = bounds && queued + downloading + parsing === 0 && tiles.visibleTiles.size > 0;
  settledFrames = idle ? settledFrames + 1 : 0;
  return settledFrames === 3;
}

window.addEventListener('resize', () => {
  renderer.setSize(window.innerWidth, window.innerHeight);
  if (tiles) tiles.setResolutionFromRenderer(camera, renderer);
  frame();
});

renderer.setAnimationLoop(() => {
  controls.update();
  if (tiles) {
    camera.updateMatrixWorld();
    tiles.update();
    if (!window.gridmeshReady && !window.gridmeshError && tilesetSettled()) {
      ready({tiles: tiles.visibleTiles.size, source: 'tileset.json'});
    }
  }
  renderer.render(scene, camera);
});

try {
  const tileset = await fetch('/tiles/tileset.json', {method: 'HEAD'});
  if (tileset.ok) {
    showTileset();
  } else {
    await showTilesJson();
  }
} catch (error) {
  fail(error.message);
}
