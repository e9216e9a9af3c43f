/*
 * Creating the directory is what claims its name, so the constructor stores a path only once
 * creation succeeds, and the destructor deletes that path's tree. CurrentTempDir moves the whole
 * process into such a directory, so overlapping objects must end in reverse order.
 */
#include "temp_dir.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quorlane::test {

TempDir::TempDir() {
    // CTest runs test processes side by side: the clock separates them even
    // where random_device is not random, and create_directory refuses a name
    // another process took first.
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "quorlane-test-" << std::hex << random() << random() << "-"
             << std::chrono::steady_clock::now().time_since_epoch().count();
        std::filesystem::path candidate = base / name.str();
        // An existing directory gives false, and the loop draws another name; other failures, such
        // as a missing base, throw at once.
        if (std::filesystem::create_directory(candidate)) {
            mPath = candidate;
            return;
        }
    }
    throw std::runtime_error("no fresh temp directory");
}

TempDir::~TempDir() {
    // With an error code, file system errors don't throw out of the destructor, which would
    // terminate the test process.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(mPath)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// mDir is already built here, so if entering it throws, its destructor still removes the
// directory.
CurrentTempDir::CurrentTempDir() : mPrevious(std::filesystem::current_path()) {
    std::filesystem::current_path(mDir.path());
}

CurrentTempDir::~CurrentTempDir() {
    std::error_code ignored;
    // This body runs before mDir is destroyed; Windows won't remove a process's current directory.
    std::filesystem::current_path(mPrevious, ignored);
}

}  // namespace quorlane::test
