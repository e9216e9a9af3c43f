// quorlane-ros2's command line: the options of both directions and those of
// each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "library_log.h"
#include "ros_messages.h"

namespace quorlane::tools::ros2 {

struct BusChoice {
    std::uint32_t domain = 0;
    bool reliable = false;
};

// publish: a mediator's cameras as ROS 2 point-cloud topics.
struct PublishOptions {
    std::string server;
    std::vector<std::string> bind;  // empty: every camera
    double fps = 30;
    std::string extrinsicsPath;
    std::string worldFrame = ros::kWorldFrame;
    bool plain = false;  // ask the mediator for no render extension
};

// ingest: a ROS 2 point-cloud topic as a device of a mediator.
struct IngestOptions {
    std::string server;
    std::string topic;
    std::string sn;
    bool raw = false;
};

}  // namespace quorlane::tools::ros2
