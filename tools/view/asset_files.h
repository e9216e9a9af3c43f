// The files the viewer serves: its page and the parts of three.js that the
// page loads, all under one folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorlane::tools {

// The file that a request path names under root ("/" is index.html), or
// nothing with the reason in refusal: a path that is not made of plain
// segments of letters, digits, '.', '_' and '-' (so no "..", no "//", no
// backslash), or that names no regular file within root.
std::optional<std::filesystem::path> findAsset(const std::filesystem::path& root,
                                               const std::string& requestPath,
                                               std::string& refusal);

// The viewer's folder of assets: view-web beside the program (the build
// tree), else share/quorlane/view-web beside its bin folder (an installed
// program). Nothing when neither holds index.html.
std::optional<std::filesystem::path> findAssetRoot(const std::filesystem::path& programDir);

}  // namespace quorlane::tools
