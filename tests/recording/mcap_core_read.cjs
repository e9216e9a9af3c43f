// Reads a recording with @mcap/core, the MCAP reference library, and prints
// what it finds as JSON: the channels and, per message, its channel's SN,
// sequence, log time, size and CRC-32.
//   node mcap_core_read.cjs NODE_MODULES FILE indexed|stream [FIRST_OUT]
// "indexed" opens the file through its summary and index, as viewers do;
// "stream" reads it from the start, as one must a file cut short. FIRST_OUT
// receives the bytes of the first message.
"use strict";
const fs = require("fs");
const path = require("path");

const [modules, file, mode, firstOut] = process.argv.slice(2);
const { McapIndexedReader, McapStreamReader } = require(path.join(modules, "@mcap/core"));
const { crc32 } = require(path.join(modules, "@foxglove/crc"));
const lz4 = require(path.join(modules, "lz4js"));

const decompressHandlers = {
  lz4: (data, size) => Uint8Array.from(lz4.decompress(data, Number(size))),
};

const channels = new Map();
const messages = [];
function take(message) {
  if (messages.length === 0 && firstOut) fs.writeFileSync(firstOut, message.data);
  messages.push({
    sn_hex: channels.get(message.channelId).metadata.get("sn_hex"),
    sequence: message.sequence,
    log_time: message.logTime.toString(),
    size: message.data.byteLength,
    crc: crc32(message.data),
  });
}

async function readIndexed() {
  const bytes = fs.readFileSync(file);
  const readable = {
    size: async () => BigInt(bytes.byteLength),
    read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  for (const [id, channel] of reader.channelsById) channels.set(id, channel);
  for await (const message of reader.readMessages()) take(message);
  const counts = {};
  for (const [id, count] of reader.statistics.channelMessageCounts) counts[channels.get(id).topic] = Number(count);
  return { message_count: Number(reader.statistics.messageCount), counts };
}

function readStream() {
  const reader = new McapStreamReader({ decompressHandlers });
  reader.append(fs.readFileSync(file));
  for (let record; (record = reader.nextRecord()); ) {
    if (record.type === "Channel") channels.set(record.id, record);
    if (record.type === "Message") take(record);
  }
  return { done: reader.done() };
}

(async () => {
  const extra = mode === "indexed" ? await readIndexed() : readStream();
  const listed = [...channels.values()].map((c) => ({
    id: c.id,
    topic: c.topic,
    message_encoding: c.messageEncoding,
    metadata: Object.fromEntries(c.metadata),
  }));
  process.stdout.write(JSON.stringify({ channels: listed, messages, ...extra }) + "\n");
})().catch((error) => {
  process.stderr.write(`mcap_core_read: ${error.message}\n`);
  process.exit(1);
});
