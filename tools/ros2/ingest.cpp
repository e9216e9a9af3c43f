/*
 * Takes PointCloud2 samples from a DDS reader and uploads each one as a frame of a single mediator
 * device. runIngest makes the reader and hands it to Ingest, whose run loop connects when an
 * attempt is due, waits briefly for samples, drains the reader and prints a status line about once
 * a second. A sample goes from take through decoding to upload, and ends as refused, unsent or
 * uploaded. A failed connect or send goes to disconnect, which only sets the time of the next
 * attempt, so the reader is drained while the mediator is away.
 */
#include "ingest.h"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "command_line.h"
#include "line_limit.h"
#include "program.h"
#include "quorlane.h"
#include "ros_cdr.h"
#include "ros_points.h"

namespace quorlane::tools::ros2 {

namespace {

// Lines about refused samples printed per status interval; the rest counted.
constexpr int kRefusalLinesPerSecond = 5;

// A device frame of the points: all of them in the head run, an empty body run.
std::vector<std::uint8_t> frameOf(const std::vector<KinectPoint>& points) {
    // Zero-filled, so bytes not copied below read as zero; an empty cloud still gives a frame,
    // with a head count of 0.
    std::vector<std::uint8_t> frame(KINECT_POINT_FRAME_SIZE(points.size(), 0), 0);
    const auto headNum = static_cast<std::uint32_t>(points.size());
    std::memcpy(frame.data(), &headNum, sizeof headNum);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!points.empty())
        std::memcpy(frame.data() + KINECT_HEAD_POINTS_OFFSET, points.data(),
                    points.size() * sizeof(KinectPoint));
    return frame;
}

// What the topic brought and what went on to the mediator.
struct Counts {
    // Each sample ends in exactly one of the next three, so samples equals their sum once take has
    // returned.
    std::uint64_t samples = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t refused = 0;     // not a PointCloud2 we can read
    std::uint64_t unsent = 0;      // taken while the mediator was away, or not sent
    std::uint64_t notFinite = 0;   // points skipped
    std::uint64_t outOfRange = 0;  // points dropped
    std::uint64_t thinned = 0;     // points left out above the frame capacity
};

class Ingest {
public:
    // options.server must already have passed parseServerAddress, as its result is dereferenced
    // here unchecked. options is kept by reference and must outlive this object.
    Ingest(const IngestOptions& options, DdsBus& dds, dds_entity_t reader)
        : mOptions(options),
          mDds(dds),
          mReader(reader),
          mServer(*parseServerAddress(options.server)) {}

    void run();

private:
    bool connect();
    void disconnect(const std::string& failure);
    void take(const std::vector<std::uint8_t>& bytes);
    void refuse(const std::string& reason);
    void upload(const ros::CloudReading& reading);
    void printStatus();

    const IngestOptions& mOptions;
    DdsBus& mDds;
    dds_entity_t mReader;
    ServerAddress mServer;
    bool mConnected = false;
    Backoff mBackoff;
    // The clock's zero time, so the first attempt is not held back.
    Clock::time_point mNextConnect{};
    std::uint32_t mFrameIndex = 0;
    Counts mCounts;
    RateMeter mRate;
    LineLimit<int> mRefusalLines{kRefusalLinesPerSecond};
};

// One attempt; while the mediator is away, samples are taken and counted as
// unsent, and the next attempt waits out the back-off.
bool Ingest::connect() {
    if (Clock::now() < mNextConnect) return false;
    // The PaddedSN temporary lives until the end of the full expression, so its bytes stay valid
    // throughout the call.
    const std::int32_t result =
        kinect_init_device(mServer.host.c_str(), mServer.port, PaddedSN(mOptions.sn).bytes, 1);
    if (result != KINECT_OK) {
        disconnect("cannot connect to " + addressText(mServer) + ": " + resultReason(result));
        return false;
    }
    mConnected = true;
    report("connected to " + addressText(mServer) + " as " + printableText(mOptions.sn));
    return true;
}

// Serves failed connects as well as failed sends. It does not sleep: run has to go on taking
// samples during the back-off.
void Ingest::disconnect(const std::string& failure) {
    kinect_disconnect();
    mConnected = false;
    if (stopRequested()) return;
    const std::chrono::milliseconds delay = mBackoff.next();
    mNextConnect = Clock::now() + delay;
    report(failure + "; trying again in " + delayText(delay));
}

void Ingest::run() {
    report("taking " + mOptions.topic + " for " + printableText(mOptions.sn));
    Clock::time_point nextStatus = Clock::now() + std::chrono::seconds(1);
    while (!stopRequested()) {
        if (!mConnected) connect();
        // The 100 ms limit lets a quiet topic still notice a stop, a due connect and the next
        // status line. One wake may stand for several samples, hence the inner loop.
        if (mDds.waitForSamples(std::chrono::milliseconds(100)))
            while (const std::optional<std::vector<std::uint8_t>> bytes = takeSerialized(mReader))
                take(*bytes);
        if (Clock::now() >= nextStatus) {
            printStatus();
            nextStatus = Clock::now() + std::chrono::seconds(1);
        }
    }
    printStatus();
    if (mConnected) kinect_disconnect();
}

void Ingest::take(const std::vector<std::uint8_t>& bytes) {
    ++mCounts.samples;
    std::string error;
    const std::optional<ros::PointCloud2> cloud =
        ros::decodePointCloud2(bytes.data(), bytes.size(), error);
    if (!cloud) return refuse("not a PointCloud2: " + error);
    const std::optional<ros::CloudReading> reading =
        ros::readCloudPoints(*cloud, KINECT_MAX_FRAME_POINTS, error);
    if (!reading) return refuse(error);
    // Counted before upload, so points of clouds that are then unsent are included.
    mCounts.notFinite += reading->notFinite;
    mCounts.outOfRange += reading->outOfRange;
    mCounts.thinned += reading->thinned;
    upload(*reading);
}

void Ingest::refuse(const std::string& reason) {
    ++mCounts.refused;
    // All reasons share the key 0 and so one limit; printStatus reports how many lines were held
    // back.
    if (mRefusalLines.admit(0))
        report("sample " + std::to_string(mCounts.samples) + " of " + mOptions.topic +
               " refused: " + reason);
}

void Ingest::upload(const ros::CloudReading& reading) {
    if (!mConnected) {
        ++mCounts.unsent;
        return;
    }
    const std::vector<std::uint8_t> frame = frameOf(reading.points);
    const std::int32_t result = kinect_send_frame_data(
        frame.data(), static_cast<std::uint32_t>(frame.size()), mFrameIndex, mOptions.raw ? 0 : 1);
    if (result != KINECT_OK) {
        // The failed frame is not sent again, and its index goes to the next frame.
        ++mCounts.unsent;
        disconnect("frame " + std::to_string(mFrameIndex) + " to " + addressText(mServer) +
                   " not sent: " + resultReason(result));
        return;
    }
    // Reset by a sent frame, not by a connect, so a mediator that accepts connections but fails
    // every send does not restart the back-off each time.
    mBackoff.reset();
    ++mFrameIndex;
    ++mCounts.uploaded;
    mRate.add(static_cast<double>(frame.size()));
}

void Ingest::printStatus() {
    for (const auto& [key, count] : mRefusalLines.takeHeldBack())
        report(std::to_string(count) + " more samples of " + mOptions.topic + " refused");
    std::ostringstream line;
    // The counts are totals since the start: 10 samples with 7 uploaded, 1 refused and 2 unsent
    // show as 3 dropped.
    line << std::fixed << std::setprecision(1) << mOptions.topic << ": " << mRate.take().perSecond
         << " frames/s, " << mCounts.samples << " samples, " << mCounts.uploaded << " uploaded, "
         << mCounts.refused + mCounts.unsent << " dropped (" << mCounts.refused << " refused, "
         << mCounts.unsent << " unsent), points " << mCounts.outOfRange << " out of range, "
         << mCounts.notFinite << " not finite, " << mCounts.thinned << " thinned";
    report(line.str());
}

}  // namespace

int runIngest(const IngestOptions& options, const BusChoice& bus, DdsBus& dds) {
    const dds_entity_t reader = dds.pointsReader(options.topic, bus.reliable);
    // A negative entity is Cyclone's return code, which dds_strretcode turns into text.
    if (reader < 0) {
        report("cannot take " + options.topic + ": " + dds_strretcode(reader));
        return kExitFailure;
    }
    Ingest ingest(options, dds, reader);
    ingest.run();
    return kExitSuccess;
}

}  // namespace quorlane::tools::ros2
