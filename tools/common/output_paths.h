// Checks, before a run starts, that its output files can be written, so that
// a bad path fails at once instead of after the whole run. Each returns the
// empty string when the path is usable, else "PATH: reason".
#pragma once

#include <string>

namespace quorlane::tools {

// The file can be created or written: its directory exists and allows it.
// A file that did not exist before is removed again.
std::string checkOutputFile(const std::string& path);

// Creates the directory and its parents, and checks that a file can be
// created in it.
std::string prepareOutputDirectory(const std::string& path);

// checkOutputFile for a PNG picture, whose name must end in ".png" (any case).
std::string checkPngPath(const std::string& path);

// "PATH: reason" for a write that just failed, from errno.
std::string writeFailure(const std::string& path);

}  // namespace quorlane::tools
