// The command line as every host program reads it: the options they share
// (--log, --quiet, --version, --server) and the exit status of a usage error.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "library_log.h"

namespace quorlane::tools {

// Exit statuses of the host programs.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Adds --log FILE, --quiet and --version (this program's and the library's).
void addCommonOptions(CLI::App& app, LogOptions& log);

// Adds the required --server HOST:PORT, checked as parseServerAddress reads it.
void addServerOption(CLI::App& app, std::string& server);

// Reads the command line. Nothing when the program goes on, else the exit
// status: 0 after --help or --version; kExitUsage after a usage error,
// reported on standard error as "NAME: what is wrong" (the app's name) and
// the usage hint.
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv);

// What the two client programs do once their command line is read and their
// output paths checked (outputFailure: why one is unusable, or empty): the
// library's log routed, the program started, stops that end blocked calls,
// and the library's deadlines set. Returns why it cannot start ("PATH:
// reason"), or the empty string.
std::string startClientProgram(const std::string& outputFailure, const LogOptions& log,
                               int timeoutMs);

}  // namespace quorlane::tools
