#include "library_log.h"

#include <cerrno>
#include <system_error>

#include "quorlane.h"

namespace quorlane::tools {
namespace {

std::FILE* gLogFile = nullptr;
bool gQuiet = false;

// Appends one line, flushed, so that lines of the mediator's processes,
// which share the file, do not tear each other.
extern "C" void appendLine(void* context, const char* line) {
    auto* const file = static_cast<std::FILE*>(context);
    (void)std::fputs(line, file);
    (void)std::fputc('\n', file);
    (void)std::fflush(file);
}

extern "C" void dropLine(void*, const char*) {}

}  // namespace

std::string routeLibraryLog(const LogOptions& options) {
    gQuiet = options.quiet;
    if (options.quiet) {
        kinect_set_log_handler(dropLine, nullptr);
        return {};
    }
    if (options.path.empty()) return {};
    gLogFile = std::fopen(options.path.c_str(), "a");
    if (gLogFile == nullptr) return options.path + ": " + std::generic_category().message(errno);
    kinect_set_log_handler(appendLine, gLogFile);
    return {};
}

std::FILE* libraryLogStream() {
    if (gQuiet) return nullptr;
    return gLogFile != nullptr ? gLogFile : stdout;
}

}  // namespace quorlane::tools
