// quorlane-view to a Foxglove client: @foxglove/ws-protocol's own client
// connects to ws://HOST:PORT (and to /frames), sees serverInfo, /tf_static and
// both cameras advertised as PointCloud2 channels, subscribes, and decodes
// each message with Foxglove's ROS 2 reader from the schema it was given. The
// clouds hold the scene generator's points of the frame the page got from
// the same fetch (optical axes, packed rgb), and /tf_static places them as
// the extrinsics do. A client that subscribes and never reads does not lower
// another client's rate; a camera that stops is unadvertised, and one that
// comes back is advertised under a new channel id.
//
//   node --experimental-websocket foxglove_live.mjs --mediator M --device D --view V
//     --scene-floats S --node-modules DIR
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Programs, check, parseArguments, requireFrom, sleep, waitFor } from '../support/node_driver.mjs';

const SNS = ['000000000001', '000000000002'];
const SEEDS = { '000000000001': 11, '000000000002': 22 };
const CAMERA_FPS = 10;
const POINTS = 40000;  // 640 KB clouds: a client that never reads fills its socket in moments
const SUBPROTOCOL = 'foxglove.websocket.v1';
// Camera 1's placement: turned 90 degrees about the room's y axis, moved.
const PLACEMENT = [0, 0, 1, 0.5, 0, 1, 0, 1.25, -1, 0, 0, -2, 0, 0, 0, 1];
const IDENTITY = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1];

const cameraName = (sn) => `sn_${sn}`;
const pointsTopic = (sn) => `/quorlane/${cameraName(sn)}/points`;

// A Foxglove client that subscribes to every channel advertised and keeps,
// per topic, the messages decoded with the reader of the channel's schema.
class FoxgloveWatcher {
  constructor(modules, url) {
    const { FoxgloveClient } = modules.wsProtocol;
    this.modules = modules;
    this.client = new FoxgloveClient({ ws: new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]) });
    this.channels = new Map();  // by id
    this.unadvertised = [];
    this.subscriptions = new Map();  // channel by subscription id
    this.messages = new Map();  // by topic: [{ receiveTimeNs, message }]
    this.errors = [];
    this.client.on('serverInfo', (info) => { this.serverInfo = info; });
    this.client.on('advertise', (channels) => channels.forEach((channel) => this.take(channel)));
    this.client.on('unadvertise', (ids) => this.unadvertised.push(...ids));
    this.client.on('message', (event) => this.receive(event));
    this.client.on('error', (error) => this.errors.push(error.message));
    this.client.on('close', () => { this.closed = true; });
  }

  take(channel) {
    const { parse } = this.modules.rosmsg;
    const { MessageReader } = this.modules.rosmsg2;
    this.channels.set(channel.id, { ...channel, reader: new MessageReader(parse(channel.schema, { ros2: true })) });
    this.subscriptions.set(this.client.subscribe(channel.id), channel.id);
  }

  receive({ subscriptionId, timestamp, data }) {
    const channel = this.channels.get(this.subscriptions.get(subscriptionId));
    const bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    const list = this.messages.get(channel.topic) ?? [];
    list.push({ receiveTimeNs: timestamp, message: channel.reader.readMessage(bytes) });
    if (list.length > 40) list.shift();
    this.messages.set(channel.topic, list);
  }

  channelOf(topic) {
    return [...this.channels.values()].find((channel) => channel.topic === topic &&
                                                    !this.unadvertised.includes(channel.id));
  }

  count(topic) { return this.messages.get(topic)?.length ?? 0; }

  close() { this.client.close(); }
}

// The page's own WebSocket: each camera frame's index by its fetch time,
// acknowledged as the page does so that the next one comes.
class PagePeer {
  constructor(port) {
    this.fetches = new Map();  // fetch time in ms: { sn, frameIndex }
    this.ws = new WebSocket(`ws://127.0.0.1:${port}/frames`);
    this.ws.binaryType = 'arraybuffer';
    this.ws.onmessage = (event) => {
      if (typeof event.data === 'string') return;
      const view = new DataView(event.data);
      const snBytes = new Uint8Array(event.data, 4, 12);
      const sn = Buffer.from(snBytes).toString('latin1').replace(/\0+$/, '');
      this.fetches.set(view.getFloat64(32, true), { sn, frameIndex: view.getUint32(16, true) });
      this.ws.send(Buffer.concat([Buffer.from('QLA1'), Buffer.from(snBytes)]));
    };
  }

  close() { this.ws.close(); }
}

// The floats a render client gets of the scene frame: six per point.
function sceneFloats(program, seed, frameIndex) {
  const bytes = execFileSync(program, [String(seed), String(frameIndex), String(POINTS)]);
  const counts = new Uint32Array(bytes.buffer, bytes.byteOffset, 2);
  const floats = new Float32Array(bytes.buffer.slice(bytes.byteOffset + 8, bytes.byteOffset + bytes.length));
  return { points: counts[0] + counts[1], floats };
}

// A Foxglove cloud of the camera whose fetch the page saw too: the cloud and
// the frame's index.
async function matchedCloud(watcher, page, sn) {
  return waitFor(() => {
    for (const { receiveTimeNs, message } of watcher.messages.get(pointsTopic(sn)) ?? []) {
      const fetch = page.fetches.get(Number(receiveTimeNs) / 1e6);
      if (fetch && fetch.sn === sn) return { receiveTimeNs, cloud: message, frameIndex: fetch.frameIndex };
    }
    return null;
  }, `a cloud of ${sn} from a fetch the page got too`);
}

function checkLayout(sn, cloud, receiveTimeNs, expectedPoints) {
  check(cloud.header.frame_id === cameraName(sn), `${sn}: frame_id ${cloud.header.frame_id}`);
  const stampNs = BigInt(cloud.header.stamp.sec) * 1000000000n + BigInt(cloud.header.stamp.nanosec);
  check(stampNs === receiveTimeNs, `${sn}: stamp ${stampNs} is not the receive time ${receiveTimeNs}`);
  const fields = cloud.fields.map((f) => `${f.name}@${f.offset}:${f.datatype}x${f.count}`).join(' ');
  check(fields === 'x@0:7x1 y@4:7x1 z@8:7x1 rgb@12:7x1', `${sn}: fields ${fields}`);
  check(cloud.height === 1 && cloud.width === expectedPoints && cloud.point_step === 16 &&
        cloud.row_step === 16 * expectedPoints && !cloud.is_bigendian && cloud.is_dense,
        `${sn}: layout ${cloud.height}x${cloud.width} step ${cloud.point_step}/${cloud.row_step}`);
  check(cloud.data.length === 16 * expectedPoints, `${sn}: ${cloud.data.length} bytes of data`);
}

// The cloud's points are the scene's, in the optical frame (y down), colours
// packed 0x00RRGGBB.
function checkPoints(sn, cloud, scene) {
  const data = new DataView(cloud.data.buffer, cloud.data.byteOffset, cloud.data.byteLength);
  const f = scene.floats;
  const byte = (value) => Math.round(value * 255);
  for (let i = 0; i < scene.points; ++i) {
    const at = 16 * i;
    const got = [data.getFloat32(at, true), data.getFloat32(at + 4, true), data.getFloat32(at + 8, true)];
    const want = [f[6 * i], -f[6 * i + 1], f[6 * i + 2]];
    const rgb = data.getUint32(at + 12, true);
    const wantRgb = ((byte(f[6 * i + 3]) << 16) | (byte(f[6 * i + 4]) << 8) | byte(f[6 * i + 5])) >>> 0;
    check(got.every((value, axis) => value === want[axis]) && rgb === wantRgb,
          `${sn}: point ${i} is ${got} #${rgb.toString(16)}, the scene's ${want} #${wantRgb.toString(16)}`);
  }
}

function rotate(q, v) {
  // v + 2 w (u x v) + 2 u x (u x v), u the quaternion's vector part
  const u = [q.x, q.y, q.z];
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  const t = cross(u, v).map((c) => 2 * c);
  const ut = cross(u, t);
  return v.map((c, i) => c + q.w * t[i] + ut[i]);
}

// /tf_static carries the camera from its optical frame into the world (z
// up): world x, y, z are the placed point's room x, z, y.
function checkPlacement(sn, transforms, cloud, scene, matrix) {
  const transform = transforms.find((t) => t.child_frame_id === cameraName(sn));
  check(transform && transform.header.frame_id === 'world', `${sn}: no transform from world`);
  const { translation, rotation } = transform.transform;
  const data = new DataView(cloud.data.buffer, cloud.data.byteOffset, cloud.data.byteLength);
  for (let i = 0; i < scene.points; i += 997) {
    const optical = [0, 4, 8].map((offset) => data.getFloat32(16 * i + offset, true));
    const turned = rotate(rotation, optical);
    const world = [turned[0] + translation.x, turned[1] + translation.y, turned[2] + translation.z];
    const v = [scene.floats[6 * i], scene.floats[6 * i + 1], scene.floats[6 * i + 2], 1];
    const room = [0, 1, 2].map((row) => v.reduce((sum, c, col) => sum + matrix[4 * row + col] * c, 0));
    const want = [room[0], room[2], room[1]];
    check(world.every((c, axis) => Math.abs(c - want[axis]) < 1e-4),
          `${sn}: point ${i} lands at ${world} in the world, not at ${want}`);
  }
}

async function latestTransforms(watcher) {
  const list = await waitFor(() => watcher.messages.get('/tf_static'), '/tf_static');
  return list[list.length - 1].message.transforms;
}

async function checkAdvertised(watcher) {
  await waitFor(() => watcher.serverInfo && SNS.every((sn) => watcher.channelOf(pointsTopic(sn))),
                'serverInfo and both cameras advertised');
  check(watcher.serverInfo.name === 'quorlane-view', `serverInfo ${JSON.stringify(watcher.serverInfo)}`);
  const tf = watcher.channelOf('/tf_static');
  check(tf && tf.schemaName === 'tf2_msgs/msg/TFMessage' && tf.encoding === 'cdr' &&
        tf.schemaEncoding === 'ros2msg', `the /tf_static channel: ${JSON.stringify(tf)}`);
  for (const sn of SNS) {
    const channel = watcher.channelOf(pointsTopic(sn));
    check(channel.schemaName === 'sensor_msgs/msg/PointCloud2' && channel.encoding === 'cdr' &&
          channel.schemaEncoding === 'ros2msg', `${sn}'s channel: ${channel.schemaName} ${channel.encoding}`);
  }
}

// A camera's transform follows its channel's advertisement: the checks wait
// for the /tf_static message that places every camera.
async function transformsOfEveryCamera(watcher) {
  return waitFor(async () => {
    const transforms = await latestTransforms(watcher);
    return SNS.every((sn) => transforms.some((t) => t.child_frame_id === cameraName(sn))) &&
      transforms;
  }, '/tf_static with every camera');
}

async function checkClouds(watcher, page, sceneProgram) {
  const transforms = await transformsOfEveryCamera(watcher);
  const placements = { [SNS[0]]: PLACEMENT, [SNS[1]]: IDENTITY };
  for (const sn of SNS) {
    const { receiveTimeNs, cloud, frameIndex } = await matchedCloud(watcher, page, sn);
    const scene = sceneFloats(sceneProgram, SEEDS[sn], frameIndex);
    checkLayout(sn, cloud, receiveTimeNs, scene.points);
    checkPoints(sn, cloud, scene);
    checkPlacement(sn, transforms, cloud, scene, placements[sn]);
  }
}

// Speaks the protocol on a raw socket: subscribes to the channels, then
// reads nothing until resume().
class StuckClient {
  constructor(port, channelIds) {
    this.received = 0;
    this.socket = net.connect(port, '127.0.0.1');
    const key = Buffer.from('quorlane-stuck-1').toString('base64');
    this.socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
                      `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
                      `Sec-WebSocket-Protocol: ${SUBPROTOCOL}\r\n\r\n`);
    let head = '';
    this.upgraded = new Promise((resolve) => {
      const onData = (chunk) => {
        head += chunk.toString('latin1');
        if (!head.includes('\r\n\r\n')) return;
        this.socket.off('data', onData);
        this.socket.pause();
        resolve(head);
      };
      this.socket.on('data', onData);
    });
    this.channelIds = channelIds;
  }

  async subscribe() {
    const head = await this.upgraded;
    check(head.startsWith('HTTP/1.1 101'), `the stuck client was not upgraded: ${head}`);
    const text = Buffer.from(JSON.stringify({
      op: 'subscribe', subscriptions: this.channelIds.map((channelId, id) => ({ id, channelId })),
    }));
    check(text.length < 126, 'the subscribe text is too long for a short frame');
    const mask = Buffer.from([1, 2, 3, 4]);
    const masked = Buffer.from(text.map((byte, i) => byte ^ mask[i % 4]));
    this.socket.write(Buffer.concat([Buffer.from([0x81, 0x80 | text.length]), mask, masked]));
  }

  resume() {
    this.socket.on('data', (chunk) => { this.received += chunk.length; });
    this.socket.resume();
  }

  close() { this.socket.destroy(); }
}

// The clouds of both cameras the watcher gets per second, over ms.
async function cloudRate(watcher, ms) {
  const cameras = new Set(SNS.map((sn) => watcher.channelOf(pointsTopic(sn)).id));
  let count = 0;
  const counter = ({ subscriptionId }) => {
    if (cameras.has(watcher.subscriptions.get(subscriptionId))) count += 1;
  };
  watcher.client.on('message', counter);
  await sleep(ms);
  watcher.client.off('message', counter);
  return count / (ms / 1000);
}

async function checkStuckClient(watcher, port) {
  const before = await cloudRate(watcher, 3000);
  const ids = SNS.map((sn) => watcher.channelOf(pointsTopic(sn)).id);
  const stuck = new StuckClient(port, ids);
  await stuck.subscribe();
  await sleep(2000);  // its socket's buffers fill
  const during = await cloudRate(watcher, 3000);
  stuck.resume();
  await waitFor(() => stuck.received > 4 * 16 * POINTS, 'the stuck client gets its clouds once it reads');
  stuck.close();
  // Generous for a loaded two-core machine; a write that waits for the stuck
  // client stops the other client's clouds altogether once the stuck
  // client's socket is full.
  check(during >= Math.min(0.5 * before, 4),
        `a client that never reads slowed another: ${before.toFixed(1)} clouds/s, then ${during.toFixed(1)}`);
  console.log(`clouds/s of a reading client: ${before.toFixed(1)} alone, ${during.toFixed(1)} beside a stuck one`);
}

async function checkCameraGoes(watcher, programs, device, mediatorPort) {
  const sn = SNS[1];
  const oldId = watcher.channelOf(pointsTopic(sn)).id;
  device.kill('SIGINT');
  await waitFor(() => watcher.unadvertised.includes(oldId), `${sn} unadvertised`);
  check(watcher.channelOf(pointsTopic(SNS[0])), `${SNS[0]} went with it`);
  await waitFor(async () => !(await latestTransforms(watcher)).some((t) => t.child_frame_id === cameraName(sn)),
                `/tf_static without ${sn}`);
  const counted = watcher.count(pointsTopic(SNS[0]));
  await waitFor(() => watcher.count(pointsTopic(SNS[0])) > counted || watcher.count(pointsTopic(SNS[0])) === 40,
                `${SNS[0]}'s clouds go on`);

  programs.start(`${sn} again`, deviceArguments(programs.args, mediatorPort, sn));
  const channel = await waitFor(() => watcher.channelOf(pointsTopic(sn)), `${sn} advertised again`);
  check(channel.id !== oldId, `${sn} came back under its old channel id ${oldId}`);
  await waitFor(async () => (await latestTransforms(watcher)).some((t) => t.child_frame_id === cameraName(sn)),
                `/tf_static with ${sn} again`);
  watcher.messages.delete(pointsTopic(sn));
  await waitFor(() => watcher.count(pointsTopic(sn)) > 0, `${sn}'s clouds on the new channel`);
}

function deviceArguments(args, mediatorPort, sn) {
  return [args.device, '--server', `127.0.0.1:${mediatorPort}`, '--sn', sn, '--seed', String(SEEDS[sn]),
          '--fps', String(CAMERA_FPS), '--points', String(POINTS), '--quiet'];
}

async function checkFramesPath(modules, port) {
  const other = new FoxgloveWatcher(modules, `ws://127.0.0.1:${port}/frames`);
  await waitFor(() => other.serverInfo && other.count(pointsTopic(SNS[0])) > 0,
                'a Foxglove client at /frames gets clouds');
  other.close();
}

function loadModules(nodeModules) {
  const require = requireFrom(nodeModules);
  return {
    wsProtocol: require('@foxglove/ws-protocol'),
    rosmsg: require('@foxglove/rosmsg'),
    rosmsg2: require('@foxglove/rosmsg2-serialization'),
  };
}

async function main() {
  const args = parseArguments(['mediator', 'device', 'view', 'scene-floats', 'node-modules']);
  check(typeof WebSocket === 'function', 'no WebSocket in this node: run it with --experimental-websocket');
  const modules = loadModules(args['node-modules']);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quorlane-foxglove-'));
  const programs = new Programs();
  programs.args = args;
  const watchers = [];
  try {
    const extrinsics = path.join(scratch, 'extrinsics.json');
    fs.writeFileSync(extrinsics, JSON.stringify({ [SNS[0]]: PLACEMENT }));
    const mediator = programs.start('mediator', [args.mediator, '--port', '0', '--quiet']);
    const mediatorPort = (await programs.line(mediator, /listening on port (\d+)/))[1];
    const devices = SNS.map((sn) => programs.start(sn, deviceArguments(args, mediatorPort, sn)));
    const view = programs.start('view', [args.view, '--server', `127.0.0.1:${mediatorPort}`,
      '--http-port', '0', '--fps', '30', '--extrinsics', extrinsics, '--quiet']);
    const port = (await programs.line(view, /serving the page at http:\/\/[\d.]+:(\d+)\//))[1];
    const page = new PagePeer(port);
    const watcher = new FoxgloveWatcher(modules, `ws://127.0.0.1:${port}`);
    watchers.push(watcher, page);
    await checkAdvertised(watcher);
    await checkClouds(watcher, page, args['scene-floats']);
    await checkFramesPath(modules, port);
    await checkStuckClient(watcher, port);
    await checkCameraGoes(watcher, programs, devices[1], mediatorPort);
    check(watcher.errors.length === 0, `the Foxglove client saw errors: ${watcher.errors.join('; ')}`);
    check(!watcher.closed, 'the Foxglove connection closed');
    check(programs.running.every((child) => child === devices[1] || child.exitCode === null),
          'a program ended');
    console.log('a Foxglove client drew both cameras placed in one world');
  } catch (error) {
    for (const child of programs.running) process.stderr.write(`--- ${child.label}\n${child.err.slice(-3000)}\n`);
    throw error;
  } finally {
    for (const peer of watchers) peer.close();
    programs.stopAll();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(`FAILED: ${error.message}`);
  process.exit(1);
});
