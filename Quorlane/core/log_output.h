// Where the log's lines go: the handler set with kinect_set_log_handler, or
// standard output (which logToFile may have redirected into its file).
#pragma once

#include <string>

#include "quorlane.h"

namespace quorlane::log_output {

// Process-wide; a null handler restores standard output.
void setHandler(KinectLogHandler handler, void* context) noexcept;

// Writes text, one or more lines each ended by "\n": to the handler one call
// per line, without the "\n" (an empty line as ""), or to standard output as
// one insertion. Never throws: a line that cannot be delivered is dropped.
void write(std::string text) noexcept;

}  // namespace quorlane::log_output
