// Reads a recording in the standard form as a robotics viewer does: @mcap/core
// through the index, each channel's ros2msg schema parsed by @foxglove/rosmsg
// and every CDR message deserialized by @foxglove/rosmsg2-serialization.
// Prints JSON: the header's profile, the channels, whether each schema parses
// to the definitions of @foxglove/rosmsg-msgs-common, and per message what
// the scenarios compare; a cloud's points as the int16 millimetre records
// they stand for (optical frame back to the camera's axes: y negated), as a
// CRC-32, and the same of our own point frames in a file of both forms.
//   node ros2_read.cjs NODE_MODULES FILE
"use strict";
const fs = require("fs");
const path = require("path");

const [modules, file] = process.argv.slice(2);
const need = (name) => require(path.join(modules, name));
const { McapIndexedReader } = need("@mcap/core");
const { parse } = need("@foxglove/rosmsg");
const { MessageReader } = need("@foxglove/rosmsg2-serialization");
const { ros2humble } = need("@foxglove/rosmsg-msgs-common");
const { crc32 } = need("@foxglove/crc");
const lz4 = need("lz4js");

const decompressHandlers = {
  lz4: (data, size) => Uint8Array.from(lz4.decompress(data, Number(size))),
};

// The schema parses to the same fields as the common definitions of its type.
function sameAsCommon(schemaName, definitions) {
  const common = ros2humble[schemaName.replace("/msg/", "/")];
  if (!common) return null;
  const fields = (d) => d.definitions.filter((f) => !f.isConstant)
    .map((f) => [f.name, f.type, f.isArray === true, f.isComplex === true]);
  return JSON.stringify(fields(definitions[0])) === JSON.stringify(fields(common));
}

function record(out, at, x, y, z, r, g, b) {
  const view = new DataView(out.buffer);
  view.setInt16(at, x, true);
  view.setInt16(at + 2, y, true);
  view.setInt16(at + 4, z, true);
  out[at + 6] = r;
  out[at + 7] = g;
  out[at + 8] = b;
}

function cloudRecords(cloud) {
  const offset = Object.fromEntries(cloud.fields.map((f) => [f.name, f.offset]));
  const count = cloud.width * cloud.height;
  const data = new DataView(cloud.data.buffer, cloud.data.byteOffset, cloud.data.byteLength);
  const out = new Uint8Array(9 * count);
  const mm = (v) => Math.round(v * 1000);
  for (let i = 0; i < count; i++) {
    const at = i * cloud.point_step;
    const rgb = data.getUint32(at + offset.rgb, true);
    record(out, 9 * i, mm(data.getFloat32(at + offset.x, true)),
      mm(-data.getFloat32(at + offset.y, true)), mm(data.getFloat32(at + offset.z, true)),
      (rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255);
  }
  return { count, crc: crc32(out) };
}

// Our point frame's head and body records, one after the other.
function frameRecords(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const head = view.getUint32(0, true);
  const bodyAt = 8 + 9 * head;
  const body = view.getUint32(bodyAt, true);
  const out = new Uint8Array(9 * (head + body));
  out.set(bytes.subarray(8, bodyAt), 0);
  out.set(bytes.subarray(bodyAt + 8, bodyAt + 8 + 9 * body), 9 * head);
  return { count: head + body, crc: crc32(out) };
}

(async () => {
  const bytes = fs.readFileSync(file);
  const readable = {
    size: async () => BigInt(bytes.byteLength),
    read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  const result = { profile: reader.header.profile, channels: [], common: {}, clouds: [],
    frames: [], layouts: [], transforms: [] };
  const readers = new Map();
  for (const [id, channel] of reader.channelsById) {
    const schema = reader.schemasById.get(channel.schemaId);
    result.channels.push({ topic: channel.topic, message_encoding: channel.messageEncoding,
      schema_name: schema.name, schema_encoding: schema.encoding,
      sn_hex: channel.metadata.get("sn_hex") || null });
    if (schema.encoding !== "ros2msg") continue;
    const definitions = parse(new TextDecoder().decode(schema.data), { ros2: true });
    result.common[schema.name] = sameAsCommon(schema.name, definitions);
    readers.set(id, new MessageReader(definitions));
  }
  for await (const message of reader.readMessages()) {
    const channel = reader.channelsById.get(message.channelId);
    const sn_hex = channel.metadata.get("sn_hex");
    const base = { sn_hex, sequence: message.sequence, log_time: message.logTime.toString(),
      message_crc: crc32(message.data) };
    if (!readers.has(message.channelId)) {
      result.frames.push({ ...base, ...frameRecords(message.data) });
      continue;
    }
    const decoded = readers.get(message.channelId).readMessage(message.data);
    if (channel.topic === "/tf_static") {
      for (const t of decoded.transforms) {
        const { translation: p, rotation: q } = t.transform;
        result.transforms.push({ parent: t.header.frame_id, child: t.child_frame_id,
          translation: [p.x, p.y, p.z], rotation: [q.x, q.y, q.z, q.w] });
      }
    } else if (channel.topic.endsWith("/points")) {
      const stamp = BigInt(decoded.header.stamp.sec) * 1000000000n +
        BigInt(decoded.header.stamp.nanosec);
      result.clouds.push({ ...base, frame_id: decoded.header.frame_id,
        stamp: stamp.toString(), point_step: decoded.point_step,
        fields: decoded.fields.map((f) => f.name).join(","), ...cloudRecords(decoded) });
    } else {
      result.layouts.push({ ...base, head_points: decoded.head_points });
    }
  }
  process.stdout.write(JSON.stringify(result));
})().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
