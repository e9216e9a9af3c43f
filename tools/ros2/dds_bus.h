// quorlane-ros2's side of DDS: one participant in a domain, the topics of
// ROS 2 point clouds and static transforms under the names and types ROS 2
// gives them ("rt/" before the topic, the types of ros2_messages.idl), with
// ROS 2's quality of service, and samples written from our message structs
// and taken as the CDR bytes that arrived. Cyclone DDS reads its own
// configuration (CYCLONEDDS_URI: network interface, peers) when the
// participant is made.
#pragma once

#include <dds/dds.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ros_messages.h"

namespace quorlane::tools::ros2 {

class DdsBus {
public:
    // The participant in domain; nothing, with Cyclone's reason in error, when
    // it cannot be made (a bad domain id or configuration).
    static std::unique_ptr<DdsBus> open(std::uint32_t domain, std::string& error);
    ~DdsBus();
    DdsBus(const DdsBus&) = delete;
    DdsBus& operator=(const DdsBus&) = delete;

    // A writer of PointCloud2 on the ROS 2 topic: keep last 1, best effort as
    // ROS 2 sends sensor data, or reliable. Negative (Cyclone's code) on failure.
    dds_entity_t pointsWriter(const std::string& rosTopic, bool reliable);
    // A reader of PointCloud2 on the ROS 2 topic, with the same choices; it
    // keeps the last `depth` samples that were not taken yet.
    dds_entity_t pointsReader(const std::string& rosTopic, bool reliable, std::int32_t depth = 1);
    // /tf_static's writer and reader: reliable, transient local, keep last 1,
    // so that a reader that comes late still gets the transforms.
    dds_entity_t tfStaticWriter();
    dds_entity_t tfStaticReader();

    // Waits until a reader of this bus has a sample, at most timeout; false
    // when none came.
    bool waitForSamples(std::chrono::milliseconds timeout);

private:
    explicit DdsBus(dds_entity_t participant);
    dds_entity_t topic(const std::string& rosTopic, const dds_topic_descriptor_t* type);
    dds_entity_t reader(const std::string& rosTopic, const dds_topic_descriptor_t* type,
                        const dds_qos_t* qos);

    dds_entity_t mParticipant;
    dds_entity_t mWaitSet;
};

// Writes a cloud: false, with Cyclone's reason in error, when it failed.
bool writeCloud(dds_entity_t writer, const ros::PointCloud2& cloud, std::string& error);
bool writeTransforms(dds_entity_t writer, const std::vector<ros::TransformStamped>& transforms,
                     std::string& error);

// The CDR bytes (encapsulation header first) of the next sample waiting at
// the reader; nothing when none waits.
std::optional<std::vector<std::uint8_t>> takeSerialized(dds_entity_t reader);

}  // namespace quorlane::tools::ros2
