// Decodes a ROS 2 sample's CDR bytes with Foxglove's ROS 2 reader against
// the Humble message definitions of @foxglove/rosmsg-msgs-common, and prints
// it as JSON in the shape ros2_probe writes its own reading:
//   node decode_ros2.cjs NODE_MODULES PointCloud2|TFMessage FILE
"use strict";
const fs = require("fs");
const path = require("path");

const [modules, kind, file] = process.argv.slice(2);
const { MessageReader } = require(path.join(modules, "@foxglove/rosmsg2-serialization"));
const { ros2humble } = require(path.join(modules, "@foxglove/rosmsg-msgs-common"));

const root = kind === "PointCloud2" ? "sensor_msgs/PointCloud2" : "tf2_msgs/TFMessage";
const definitions = [ros2humble[root], ...Object.values(ros2humble)];
const message = new MessageReader(definitions).readMessage(fs.readFileSync(file));

function cloud(m) {
  return {
    frame_id: m.header.frame_id,
    sec: m.header.stamp.sec,
    nanosec: m.header.stamp.nanosec,
    height: m.height,
    width: m.width,
    fields: m.fields.map((f) => [f.name, f.offset, f.datatype, f.count]),
    is_bigendian: m.is_bigendian,
    point_step: m.point_step,
    row_step: m.row_step,
    data: Buffer.from(m.data).toString("hex"),
    is_dense: m.is_dense,
  };
}

function transforms(m) {
  return m.transforms.map((t) => ({
    frame_id: t.header.frame_id,
    child: t.child_frame_id,
    sec: t.header.stamp.sec,
    nanosec: t.header.stamp.nanosec,
    values: [t.transform.translation.x, t.transform.translation.y, t.transform.translation.z,
      t.transform.rotation.x, t.transform.rotation.y, t.transform.rotation.z,
      t.transform.rotation.w],
  }));
}

process.stdout.write(JSON.stringify(kind === "PointCloud2" ? cloud(message) : transforms(message)) + "\n");
