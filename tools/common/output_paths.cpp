/*
 * Probes a path by really opening it for appending, which leaves existing contents alone, and
 * turns errno into the returned reason. The directory check and the PNG check both end in
 * checkOutputFile.
 */
#include "output_paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace quorlane::tools {

std::string writeFailure(const std::string& path) {
    const int error = errno;
    return path + ": " +
           (error != 0 ? std::generic_category().message(error) : std::string("write failed"));
}

std::string checkOutputFile(const std::string& path) {
    std::error_code ignored;
    // Said plainly: opening a directory fails with another reason on Windows.
    if (std::filesystem::is_directory(path, ignored)) return path + ": is a directory";
    // Asked before the fopen below, because mode "ab" creates a missing file.
    const bool existed = std::filesystem::exists(path, ignored);
    // Keeps writeFailure from reporting an older error; if fopen fails without setting errno, the
    // text becomes "write failed".
    errno = 0;
    std::FILE* const file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) return writeFailure(path);
    (void)std::fclose(file);
    if (!existed) std::filesystem::remove(path, ignored);
    return {};
}

std::string prepareOutputDirectory(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return path + ": " + error.message();
    if (!std::filesystem::is_directory(path, error)) return path + ": not a directory";
    const std::string probe = (std::filesystem::path(path) / ".quorlane-write-check").string();
    // The failure starts with the probe's path, so cutting probe.size() characters leaves ":
    // reason" to follow the directory's own path.
    if (const std::string failure = checkOutputFile(probe); !failure.empty())
        return path + failure.substr(probe.size());
    return {};
}

std::string checkPngPath(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension != ".png") return path + ": a PNG file's name ends in .png";
    return checkOutputFile(path);
}

}  // namespace quorlane::tools
