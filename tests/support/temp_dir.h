// Fresh directories for tests: made empty under the system's temp directory
// and removed with everything in them when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorlane::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return mPath; }
    // The path of name in the directory, as a string.
    std::string file(const std::string& name) const { return (mPath / name).string(); }
    // Names of the entries directly in the directory, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path mPath;
};

// A TempDir that is the current directory while the object lives; the
// previous current directory comes back before the directory is removed.
class CurrentTempDir {
public:
    CurrentTempDir();
    ~CurrentTempDir();
    CurrentTempDir(const CurrentTempDir&) = delete;
    CurrentTempDir& operator=(const CurrentTempDir&) = delete;

    const std::filesystem::path& path() const { return mDir.path(); }

private:
    TempDir mDir;
    std::filesystem::path mPrevious;
};

}  // namespace quorlane::test
