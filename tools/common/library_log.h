// Where a host program sends the library's log lines: --log FILE appends
// them to a file, --quiet drops them, and without either they stay on
// standard output. Both go through the library's log handler.
#pragma once

#include <cstdio>
#include <string>

namespace quorlane::tools {

struct LogOptions {
    std::string path;  // empty: standard output
    bool quiet = false;
};

// Opens the log file, if any, and sets the library's log handler. Returns
// why the file cannot be opened ("PATH: reason"), or the empty string.
std::string routeLibraryLog(const LogOptions& options);

// The stream that receives the library's lines: the log file, standard
// output, or null under --quiet. For child processes that write their own.
std::FILE* libraryLogStream();

}  // namespace quorlane::tools
