// The live view: one point cloud per camera, fed by quorlane-view's binary
// WebSocket messages (see tools/view/frame_message.h for their layout).
// Decoded points use the cameras' axes, x right, y up, z forward away from
// the camera; three.js looks down its -z, so a point goes to (x, y, -z) and
// the picture is not mirrored.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';

const HEADER_SIZE = 40;
const POINT_SIZE = 9;
const LATE_AFTER_MS = 3000;  // a frame older than this shows its camera as stalled
const BEHIND_TICKS = 3;  // seconds of drops and draws the "page behind" state looks back on
const FLOOR_SHARE = 0.02;  // the floor lies at this low quantile of the points' heights
const FLOOR_SAMPLES = 4000;  // points of each camera looked at for the floor
const ALIVE_EVERY_MS = 1000;  // the server drops a page that stays silent for a few seconds
const ACK_MAGIC = [0x51, 0x4c, 0x41, 0x31];  // "QLA1"
const DRAW_LOG_SIZE = 5000;
const TINTS = [0xff7050, 0x50a0ff, 0x70e070, 0xf0d040, 0xd070f0, 0x50e0e0];
const HOME = { position: new THREE.Vector3(0, 0.6, 1.0), target: new THREE.Vector3(0, -0.4, -2.6) };

// Everything the page knows; tests and benchmarks read it from window.
const view = {
  connected: false,
  mediator: false,
  online: new Set(),
  cameras: new Map(),  // by SN
  draws: [],           // {sn, index, fetchTime, drawnAt}: the latest DRAW_LOG_SIZE draws
  cost: { decodeMs: 0, drawMs: 0 },  // moving averages of the page's own work
  drawRate: 0,         // the page's own draws per second
  drawCount: 0,
  floorY: null,        // the grid's height, once points arrived
};
window.quorlaneView = view;

const container = document.getElementById('scene');
const renderer = new THREE.WebGLRenderer({ antialias: false, preserveDrawingBuffer: true });
renderer.setPixelRatio(window.devicePixelRatio);
container.appendChild(renderer.domElement);
view.canvas = renderer.domElement;
const scene = new THREE.Scene();
scene.background = new THREE.Color(0x101418);
const eye = new THREE.PerspectiveCamera(60, 1, 0.01, 100);
const controls = new OrbitControls(eye, renderer.domElement);
view.eye = eye;  // with view.Vector3, for tests that look at where points are drawn
view.Vector3 = THREE.Vector3;
const grid = floorGrid(10, 0.25);
const axes = new THREE.AxesHelper(1);
axes.scale.z = -1;  // the blue axis points forward, along the cameras' z
scene.add(grid, axes);

// A grid of 1 m squares, SIZE metres across, its lines along x and z made of
// pieces PIECE metres long: some renderers (SwiftShader, as in browsers
// without a GPU) drop a whole line that passes behind the eye, and with one
// line per grid line that is every line along z the eye stands over.
function floorGrid(size, piece) {
  const positions = [];
  const colours = [];
  const centre = new THREE.Color(0x556070);
  const other = new THREE.Color(0x303840);
  const half = size / 2;
  for (let across = -half; across <= half; ++across) {
    const colour = across === 0 ? centre : other;
    for (let along = -half; along < half - 1e-9; along += piece) {
      positions.push(along, 0, across, along + piece, 0, across);  // along x
      positions.push(across, 0, along, across, 0, along + piece);  // along z
      for (let end = 0; end < 4; ++end) colours.push(colour.r, colour.g, colour.b);
    }
  }
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
  geometry.setAttribute('color', new THREE.Float32BufferAttribute(colours, 3));
  return new THREE.LineSegments(geometry, new THREE.LineBasicMaterial({ vertexColors: true }));
}

function resetView() {
  eye.position.copy(HOME.position);
  controls.target.copy(HOME.target);
  controls.update();
}

function resize() {
  renderer.setSize(window.innerWidth, window.innerHeight);
  eye.aspect = window.innerWidth / window.innerHeight;
  eye.updateProjectionMatrix();
}

function snFrom(bytes) {
  let sn = '';
  for (let i = 4; i < 16 && bytes[i] !== 0; ++i) sn += String.fromCharCode(bytes[i]);
  return sn;
}

function addCamera(sn) {
  const geometry = new THREE.BufferGeometry();
  const material = new THREE.PointsMaterial({ size: pointSize(), sizeAttenuation: false, vertexColors: true });
  const cloud = new THREE.Points(geometry, material);
  cloud.frustumCulled = false;
  scene.add(cloud);
  const camera = {
    sn, cloud, geometry, material, capacity: 0, points: 0, frames: 0, index: -1, drawnIndex: -1,
    headPoints: 0, fetchTime: 0, pending: null, fps: 0, framesAtTick: 0, dropped: 0, shown: true,
    history: [],  // {frames, dropped} of the latest BEHIND_TICKS + 1 seconds
    tint: new THREE.Color(TINTS[view.cameras.size % TINTS.length]), row: null,
  };
  view.cameras.set(sn, camera);
  applyTint(camera);
  return camera;
}

function applyTint(camera) {
  const tinted = document.getElementById('tint').checked;
  camera.material.color.copy(tinted ? camera.tint : new THREE.Color(0xffffff));
}

function ensureCapacity(camera, count) {
  if (count <= camera.capacity) return;
  camera.capacity = Math.max(count, Math.ceil(camera.capacity * 1.5));
  camera.positions = new Float32Array(camera.capacity * 3);
  camera.colours = new Uint8Array(camera.capacity * 3);
  camera.geometry.setAttribute('position', new THREE.BufferAttribute(camera.positions, 3));
  camera.geometry.setAttribute('color', new THREE.BufferAttribute(camera.colours, 3, true));
}

function average(previous, sample) {
  return previous === 0 ? sample : 0.9 * previous + 0.1 * sample;
}

// "QLA1" and the SN's bytes of a frame message: the page has taken that
// camera's frame, and the server may send its next. "QLA1" alone only says
// that the page is still there.
function acknowledgement(frameBytes) {
  const ack = new Uint8Array(4 + (frameBytes ? 12 : 0));
  ack.set(ACK_MAGIC);
  if (frameBytes) ack.set(frameBytes.subarray(4, 16), 4);
  return ack;
}

// A frame message is only noted on arrival, and acknowledged; the animation
// loop decodes the latest of each camera, so that a page that falls behind
// skips frames instead of decoding every one of them late. The server sends
// a camera's next frame only after the acknowledgement, the newest it has by
// then, so nothing queues on the way either.
function takeFrame(socket, buffer) {
  const bytes = new Uint8Array(buffer);
  if (bytes.length < HEADER_SIZE || String.fromCharCode(...bytes.subarray(0, 4)) !== 'QLV1') return;
  const sn = snFrom(bytes);
  const camera = view.cameras.get(sn) || addCamera(sn);
  camera.pending = buffer;
  camera.frames += 1;
  socket.send(acknowledgement(bytes));
}

function decodeFrame(camera, buffer) {
  const started = performance.now();
  const bytes = new Uint8Array(buffer);
  const data = new DataView(buffer);
  const count = Math.min(data.getUint32(20, true), (bytes.length - HEADER_SIZE) / POINT_SIZE | 0);
  ensureCapacity(camera, count);
  const positions = camera.positions;
  const colours = camera.colours;
  for (let i = 0, at = HEADER_SIZE; i < count; ++i, at += POINT_SIZE) {
    positions[3 * i] = data.getInt16(at, true) * 0.001;
    positions[3 * i + 1] = data.getInt16(at + 2, true) * 0.001;
    positions[3 * i + 2] = -data.getInt16(at + 4, true) * 0.001;
    colours[3 * i] = bytes[at + 6];
    colours[3 * i + 1] = bytes[at + 7];
    colours[3 * i + 2] = bytes[at + 8];
  }
  if (count > 0) {
    camera.geometry.attributes.position.needsUpdate = true;
    camera.geometry.attributes.color.needsUpdate = true;
  }
  camera.geometry.setDrawRange(0, count);
  camera.points = count;
  camera.headPoints = Math.min(data.getUint32(24, true), count);
  camera.index = data.getUint32(16, true);
  camera.fetchTime = data.getFloat64(32, true);
  view.cost.decodeMs = average(view.cost.decodeMs, performance.now() - started);
}

function decodePending() {
  for (const camera of view.cameras.values()) {
    if (!camera.pending) continue;
    decodeFrame(camera, camera.pending);
    camera.pending = null;
  }
}

function takeStatus(text) {
  const status = JSON.parse(text);
  if (status.type !== 'status') return;
  view.mediator = status.mediator;
  view.online = new Set(status.online);
  for (const [sn, dropped] of Object.entries(status.dropped || {})) {
    const camera = view.cameras.get(sn);
    if (camera) camera.dropped = dropped;
  }
}

// The WebSocket's URL; a token the page was opened with goes with it.
function framesUrl() {
  const token = new URLSearchParams(location.search).get('token');
  return `ws://${location.host}/frames` + (token ? `?token=${encodeURIComponent(token)}` : '');
}

function connect() {
  const socket = new WebSocket(framesUrl());
  socket.binaryType = 'arraybuffer';
  const alive = setInterval(() => {
    if (socket.readyState === WebSocket.OPEN) socket.send(acknowledgement(null));
  }, ALIVE_EVERY_MS);
  socket.onopen = () => { view.connected = true; };
  // Timers of a hidden tab may run late; the answer to each status message
  // (once a second) keeps the page alive then.
  socket.onmessage = (event) => {
    if (typeof event.data === 'string') {
      takeStatus(event.data);
      socket.send(acknowledgement(null));
    } else {
      takeFrame(socket, event.data);
    }
  };
  socket.onclose = () => {
    clearInterval(alive);
    view.connected = false;
    view.mediator = false;
    setTimeout(connect, 1000);
  };
}

// The page is behind on a camera when, over the latest seconds, the viewer
// dropped at least as many of its frames for this page as the page took (it
// had newer ones than the page could take), or the page drew fewer than half
// as many pictures as the camera's frames arrived.
function pageBehind(camera) {
  const oldest = camera.history[0];
  const dropped = oldest ? camera.dropped - oldest.dropped : 0;
  const taken = oldest ? camera.frames - oldest.frames : 0;
  return (dropped > 0 && dropped >= taken) || view.drawRate < camera.fps / 2;
}

// gone: not among the mediator's devices; page behind: see pageBehind;
// camera stalled: its latest frame here is old and the viewer had no newer
// one for this page (it dropped none), so no new frame came from the camera.
function stateOf(camera) {
  if (!view.connected || !view.online.has(camera.sn)) return 'gone';
  if (pageBehind(camera)) return 'page behind';
  return Date.now() - camera.fetchTime > LATE_AFTER_MS ? 'camera stalled' : 'online';
}

function cell(row, className) {
  const td = document.createElement('td');
  td.className = className;
  row.appendChild(td);
  return td;
}

function makeRow(camera) {
  const row = document.createElement('tr');
  row.dataset.sn = camera.sn;
  const show = document.createElement('input');
  show.type = 'checkbox';
  show.checked = true;
  show.onchange = () => { camera.shown = show.checked; camera.cloud.visible = show.checked; };
  cell(row, 'show').appendChild(show);
  const sn = cell(row, 'sn');
  const swatch = document.createElement('span');
  swatch.className = 'swatch';
  swatch.style.background = `#${camera.tint.getHexString()}`;
  sn.append(swatch, camera.sn);
  for (const name of ['points', 'fps', 'age', 'frames', 'dropped', 'state']) cell(row, name);
  document.querySelector('#cameras tbody').appendChild(row);
  return row;
}

function updatePanel() {
  const connection = document.getElementById('connection');
  connection.textContent = !view.connected ? 'quorlane-view unreachable: reconnecting...'
    : view.mediator ? 'connected' : 'quorlane-view connected; the mediator is unreachable';
  connection.className = view.connected && view.mediator ? '' : 'down';
  for (const camera of view.cameras.values()) {
    camera.row = camera.row || makeRow(camera);
    const state = stateOf(camera);
    const fields = {
      points: camera.points, fps: camera.fps.toFixed(1), frames: camera.frames,
      age: camera.fetchTime ? `${((Date.now() - camera.fetchTime) / 1000).toFixed(1)} s` : '',
      dropped: camera.dropped, state,
    };
    for (const [name, value] of Object.entries(fields))
      camera.row.querySelector(`td.${name}`).textContent = value;
    camera.row.className = `${state.replace(' ', '-')} ${camera.dropped ? 'dropping' : ''}`;
  }
  document.getElementById('draw-rate').textContent = `${view.drawRate.toFixed(1)} draws/s`;
}

function tickRates() {
  for (const camera of view.cameras.values()) {
    camera.fps = camera.frames - camera.framesAtTick;
    camera.framesAtTick = camera.frames;
    camera.history.push({ frames: camera.frames, dropped: camera.dropped });
    if (camera.history.length > BEHIND_TICKS + 1) camera.history.shift();
  }
}

// The page's own draws per second, by its clock: timers of a page that was
// held run late, and the time between two ticks is what the draws spread over.
let drawTick = { at: performance.now(), count: 0 };
function tickDrawRate() {
  const now = performance.now();
  view.drawRate = (view.drawCount - drawTick.count) * 1000 / Math.max(1, now - drawTick.at);
  drawTick = { at: now, count: view.drawCount };
}

function pointSize() {
  return Number(document.getElementById('point-size').value);
}

function applyPointSize() {
  document.getElementById('point-size-value').textContent = `${pointSize()} px`;
  for (const camera of view.cameras.values()) camera.material.size = pointSize();
}

// A low quantile of the heights of a strided sample of every shown camera's
// points: the floor, where the room has one, without the stray points below it.
function floorHeight() {
  const heights = [];
  for (const camera of view.cameras.values()) {
    if (!camera.shown || camera.points === 0) continue;
    const step = Math.max(1, Math.floor(camera.points / FLOOR_SAMPLES));
    for (let i = 0; i < camera.points; i += step) heights.push(camera.positions[3 * i + 1]);
  }
  if (heights.length === 0) return null;
  heights.sort((a, b) => a - b);
  return heights[Math.floor(heights.length * FLOOR_SHARE)];
}

// Once a second the grid moves a fifth of the way to the floor's latest
// height (at once the first time), so a passing figure does not shake it.
function settleGrid() {
  const floor = floorHeight();
  if (floor === null) return;
  view.floorY = view.floorY === null ? floor : view.floorY + 0.2 * (floor - view.floorY);
  grid.position.y = view.floorY;
  document.getElementById('floor').textContent = `y = ${view.floorY.toFixed(2)} m`;
}

function logDraws() {
  const drawnAt = Date.now();
  for (const camera of view.cameras.values()) {
    if (camera.index === camera.drawnIndex || !camera.shown) continue;
    camera.drawnIndex = camera.index;
    view.draws.push({ sn: camera.sn, index: camera.index, fetchTime: camera.fetchTime, drawnAt });
  }
  if (view.draws.length > DRAW_LOG_SIZE) view.draws.splice(0, view.draws.length - DRAW_LOG_SIZE);
}

function animate() {
  decodePending();
  const started = performance.now();
  controls.update();
  renderer.render(scene, eye);
  view.cost.drawMs = average(view.cost.drawMs, performance.now() - started);
  logDraws();
  view.drawCount += 1;
  requestAnimationFrame(animate);
}

document.getElementById('reset').onclick = resetView;
// ?tint=1 opens the page with the cameras tinted, as the demo's picture shows them.
document.getElementById('tint').checked = new URLSearchParams(location.search).get('tint') === '1';
document.getElementById('tint').onchange = () => view.cameras.forEach(applyTint);
document.getElementById('point-size').oninput = applyPointSize;
window.addEventListener('resize', resize);
resize();
resetView();
connect();
setInterval(updatePanel, 250);
setInterval(tickRates, 1000);
setInterval(tickDrawRate, 1000);
setInterval(settleGrid, 1000);
animate();
