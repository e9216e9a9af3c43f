// Requests for the page's files: only plain paths to files inside the asset
// folder are served.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asset_files.h"
#include "temp_dir.h"

namespace quorlane::tools {
namespace {

namespace fs = std::filesystem;

// An asset folder with the page, a three.js file, a folder, and a link that
// leads out of it; beside it a file that must never be served.
class AssetFolder : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "three" / "build");
        for (const fs::path& file :
             {root() / "index.html", root() / "three" / "build" / "three.module.js",
              mDir.path() / "secret.txt"})
            std::ofstream(file) << "x";
        fs::create_symlink(mDir.path() / "secret.txt", root() / "leak.txt");
    }
    fs::path root() const { return mDir.path() / "view-web"; }

    test::TempDir mDir;
};

TEST_F(AssetFolder, PlainPathsToFilesInsideAreServed) {
    std::string refusal;
    // The expected paths are made canonical because findAsset returns resolved paths, and the
    // temporary directory may itself be reached through a link.
    EXPECT_EQ(findAsset(root(), "/", refusal), fs::canonical(root() / "index.html"));
    EXPECT_EQ(findAsset(root(), "/index.html", refusal), fs::canonical(root() / "index.html"));
    EXPECT_EQ(findAsset(root(), "/three/build/three.module.js", refusal),
              fs::canonical(root() / "three" / "build" / "three.module.js"));
}

TEST_F(AssetFolder, EverythingElseIsRefused) {
    // The form of the path is judged before the disk is looked at: "/three/../index.html" is
    // refused although it would lead to a real file. "/three" exists but is a folder, and it gets
    // the same reason as a missing file, as does the link.
    const struct {
        const char* path;
        const char* refusal;
    } cases[] = {
        {"", "not an absolute path"},
        {"index.html", "not an absolute path"},
        {"/../secret.txt", "not a plain path"},
        {"/three/../index.html", "not a plain path"},
        {"/./index.html", "not a plain path"},
        {"//index.html", "not a plain path"},
        {"/three/", "not a plain path"},
        {"/three\\..\\index.html", "not a plain path"},
        {"/index.html?x", "not a plain path"},
        {"/three", "no such file"},
        {"/missing.js", "no such file"},
        {"/leak.txt", "no such file"},  // a link out of the folder
    };
    for (const auto& c : cases) {
        std::string refusal;
        EXPECT_FALSE(findAsset(root(), c.path, refusal)) << c.path;
        EXPECT_EQ(refusal, c.refusal) << c.path;
    }
}

TEST_F(AssetFolder, RootIsFoundInTheBuildTreeOrTheInstallPrefix) {
    EXPECT_EQ(findAssetRoot(mDir.path()), fs::canonical(root()));
    const fs::path prefix = mDir.path() / "prefix";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share" / "quorlane");
    EXPECT_FALSE(findAssetRoot(prefix / "bin"));
    fs::rename(root(), prefix / "share" / "quorlane" / "view-web");
    EXPECT_EQ(findAssetRoot(prefix / "bin"),
              fs::canonical(prefix / "share" / "quorlane" / "view-web"));
}

}  // namespace
}  // namespace quorlane::tools
