// kinect_version: the project version, the same text that the pkg-config
// file and the CMake package version file of this build carry.
#include <gtest/gtest.h>

#include <regex>

#include "core_helpers.h"
#include "quorlane.h"

namespace quorlane::test {
namespace {

TEST(Version, IsTheProjectVersion) {
    const char* version = kinect_version();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version), QUORLANE_TEST_PROJECT_VERSION);
    EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << version;
    EXPECT_EQ(kinect_version(), version) << "the same static text on every call";
}

TEST(Version, PackageFilesCarryIt) {
    const std::string version = kinect_version();
    const std::string pcFile = readFile(QUORLANE_TEST_PC_FILE);
    EXPECT_NE(pcFile.find("\nVersion: " + version + "\n"), std::string::npos) << pcFile;
    const std::string versionFile = readFile(QUORLANE_TEST_CONFIG_VERSION_FILE);
    EXPECT_NE(versionFile.find("set(PACKAGE_VERSION \"" + version + "\")"), std::string::npos)
        << versionFile;
}

}  // namespace
}  // namespace quorlane::test
