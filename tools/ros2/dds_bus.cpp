/*
 * Carries point clouds and static transforms between ROS 2 topics and Cyclone DDS. A DdsBus owns
 * one participant, under which writers and readers are created as plain handles, a negative value
 * being an error code. Each reader gets a condition on one shared wait set, so a caller can block
 * in waitForSamples and then drain its readers with takeSerialized. The write functions lend the
 * message's memory to the library for the length of the call, while takeSerialized returns
 * serialized bytes, not decoded messages.
 */
#include "dds_bus.h"

#include <dds/ddsi/ddsi_serdata.h>

#include "ros2_messages.h"
#include "ros_names.h"

namespace quorlane::tools::ros2 {

namespace {

using ros::PointCloud2;
using ros::TransformStamped;

// Frees a QoS object at the end of its scope.
struct Qos {
    dds_qos_t* qos = dds_create_qos();
    Qos() = default;
    // A copy would hold the same pointer and free it a second time.
    Qos(const Qos&) = delete;
    Qos& operator=(const Qos&) = delete;
    ~Qos() { dds_delete_qos(qos); }
};

// Volatile durability means that a reader joining late gets no earlier clouds. A reliable reader
// isn't matched with a best-effort writer, while the reverse works. The one second bounds how long
// a reliable write may block.
void setSensorQos(dds_qos_t* qos, bool reliable, std::int32_t depth = 1) {
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    if (reliable)
        dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    else
        dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
}

// Transient-local durability hands the last message to readers that join after it was written,
// provided they ask for the same durability. At depth 1 a later write replaces the earlier one, so
// each message has to hold the full set of transforms.
void setStaticQos(dds_qos_t* qos) {
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
    dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
}

builtin_interfaces_msg_dds__Time_ ddsTime(const ros::Time& time) {
    return {time.sec, time.nanosec};
}

// The header's frame id points into the string given, which outlives the write.
std_msgs_msg_dds__Header_ ddsHeader(const ros::Time& stamp, const std::string& frameId) {
    return {ddsTime(stamp), const_cast<char*>(frameId.c_str())};
}

}  // namespace

std::unique_ptr<DdsBus> DdsBus::open(std::uint32_t domain, std::string& error) {
    const dds_entity_t participant = dds_create_participant(domain, nullptr, nullptr);
    if (participant < 0) {
        error = dds_strretcode(participant);
        return nullptr;
    }
    return std::unique_ptr<DdsBus>(new DdsBus(participant));
}

DdsBus::DdsBus(dds_entity_t participant)
    : mParticipant(participant), mWaitSet(dds_create_waitset(participant)) {}

// Deleting the participant also deletes the entities created under it, so handles obtained from
// this object are invalid afterwards.
DdsBus::~DdsBus() { dds_delete(mParticipant); }

dds_entity_t DdsBus::topic(const std::string& rosTopic, const dds_topic_descriptor_t* type) {
    return dds_create_topic(mParticipant, type, ros::ddsTopic(rosTopic).c_str(), nullptr, nullptr);
}

dds_entity_t DdsBus::pointsWriter(const std::string& rosTopic, bool reliable) {
    const dds_entity_t points = topic(rosTopic, &sensor_msgs_msg_dds__PointCloud2__desc);
    if (points < 0) return points;
    Qos qos;
    setSensorQos(qos.qos, reliable);
    return dds_create_writer(mParticipant, points, qos.qos, nullptr);
}

dds_entity_t DdsBus::tfStaticWriter() {
    const dds_entity_t tf = topic(ros::kTfStaticTopic, &tf2_msgs_msg_dds__TFMessage__desc);
    if (tf < 0) return tf;
    Qos qos;
    setStaticQos(qos.qos);
    return dds_create_writer(mParticipant, tf, qos.qos, nullptr);
}

dds_entity_t DdsBus::reader(const std::string& rosTopic, const dds_topic_descriptor_t* type,
                            const dds_qos_t* qos) {
    const dds_entity_t found = topic(rosTopic, type);
    if (found < 0) return found;
    const dds_entity_t reader = dds_create_reader(mParticipant, found, qos, nullptr);
    if (reader < 0) return reader;
    // With any state accepted, the condition stays triggered while the reader holds a sample, read
    // or not: unless samples are taken, waitForSamples returns at once.
    const dds_entity_t condition = dds_create_readcondition(reader, DDS_ANY_STATE);
    if (condition < 0) return condition;
    const dds_return_t attached = dds_waitset_attach(mWaitSet, condition, reader);
    return attached < 0 ? attached : reader;
}

dds_entity_t DdsBus::pointsReader(const std::string& rosTopic, bool reliable, std::int32_t depth) {
    Qos qos;
    setSensorQos(qos.qos, reliable, depth);
    return reader(rosTopic, &sensor_msgs_msg_dds__PointCloud2__desc, qos.qos);
}

dds_entity_t DdsBus::tfStaticReader() {
    Qos qos;
    setStaticQos(qos.qos);
    return reader(ros::kTfStaticTopic, &tf2_msgs_msg_dds__TFMessage__desc, qos.qos);
}

// False on a timeout and on an error alike. True doesn't tell which reader has data, so the caller
// has to try each one.
bool DdsBus::waitForSamples(std::chrono::milliseconds timeout) {
    dds_attach_t triggered = 0;
    return dds_waitset_wait(mWaitSet, &triggered, 1, DDS_MSECS(timeout.count())) > 0;
}

bool writeCloud(dds_entity_t writer, const PointCloud2& cloud, std::string& error) {
    std::vector<sensor_msgs_msg_dds__PointField_> fields;
    // Taken by reference, since the name pointer must refer to the cloud's own string; a loop
    // copy's would dangle.
    for (const ros::PointField& field : cloud.fields)
        fields.push_back(
            {const_cast<char*>(field.name.c_str()), field.offset, field.datatype, field.count});
    const auto fieldCount = static_cast<std::uint32_t>(fields.size());
    const auto dataSize = static_cast<std::uint32_t>(cloud.data.size());
    // The sequences point at the cloud's own memory: Cyclone serializes the
    // sample within the write and frees none of it (_release false).
    const sensor_msgs_msg_dds__PointCloud2_ sample{
        ddsHeader(cloud.stamp, cloud.frameId),
        cloud.height,
        cloud.width,
        {fieldCount, fieldCount, fields.data(), false},
        cloud.isBigEndian,
        cloud.pointStep,
        cloud.rowStep,
        {dataSize, dataSize, const_cast<std::uint8_t*>(cloud.data.data()), false},
        cloud.isDense};
    const dds_return_t written = dds_write(writer, &sample);
    if (written < 0) error = dds_strretcode(written);
    return written >= 0;
}

bool writeTransforms(dds_entity_t writer, const std::vector<TransformStamped>& transforms,
                     std::string& error) {
    std::vector<geometry_msgs_msg_dds__TransformStamped_> stamped;
    for (const TransformStamped& transform : transforms) {
        const auto& [tx, ty, tz] = transform.translation;
        const auto& [qx, qy, qz, qw] = transform.rotation;
        stamped.push_back({ddsHeader(transform.stamp, transform.parentFrame),
                           const_cast<char*>(transform.childFrame.c_str()),
                           {{tx, ty, tz}, {qx, qy, qz, qw}}});
    }
    const auto count = static_cast<std::uint32_t>(stamped.size());
    const tf2_msgs_msg_dds__TFMessage_ sample{{count, count, stamped.data(), false}};
    const dds_return_t written = dds_write(writer, &sample);
    if (written < 0) error = dds_strretcode(written);
    return written >= 0;
}

// Returns one message per call, so the caller repeats until it gets nothing, which also results
// from a failed take. Samples without valid data, such as notices that a writer went away, are
// skipped: with two of them ahead of a message, the third pass returns it.
std::optional<std::vector<std::uint8_t>> takeSerialized(dds_entity_t reader) {
    struct ddsi_serdata* serdata = nullptr;
    dds_sample_info_t info;
    while (dds_takecdr(reader, &serdata, 1, &info, DDS_ANY_STATE) == 1) {
        std::optional<std::vector<std::uint8_t>> bytes;
        if (info.valid_data) {
            bytes.emplace(ddsi_serdata_size(serdata));
            ddsi_serdata_to_ser(serdata, 0, bytes->size(), bytes->data());
        }
        // The take handed over a reference, released here for skipped samples too; bytes holds its
        // own copy.
        ddsi_serdata_unref(serdata);
        if (bytes) return bytes;
    }
    return std::nullopt;
}

}  // namespace quorlane::tools::ros2
