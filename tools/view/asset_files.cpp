/*
 * Turns a request path into a file under a root folder in two stages. The text is checked segment
 * by segment first; then the path is resolved on disk and must still lie within the resolved root.
 * findAssetRoot picks the folder that can serve as that root.
 */
#include "asset_files.h"

#include <algorithm>
#include <system_error>

namespace quorlane::tools {
namespace {

bool plainSegment(const std::string& segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

// True when path lies inside root, both canonical.
bool within(const std::filesystem::path& root, const std::filesystem::path& path) {
    // Whole components are compared, so /srv/web does not contain /srv/web-old, as a string prefix
    // test would say.
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

}  // namespace

std::optional<std::filesystem::path> findAsset(const std::filesystem::path& root,
                                               const std::string& requestPath,
                                               std::string& refusal) {
    if (requestPath.empty() || requestPath[0] != '/') {
        refusal = "not an absolute path";
        return std::nullopt;
    }
    const std::string relative = requestPath == "/" ? "index.html" : requestPath.substr(1);
    std::filesystem::path file = root;
    std::size_t start = 0;
    // The <= gives a trailing slash its empty last segment: for "a/", start is 2 after "a", equal
    // to the size, so "" is examined and refused.
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string segment = relative.substr(start, end - start);
        if (!plainSegment(segment)) {
            refusal = "not a plain path";
            return std::nullopt;
        }
        file /= segment;
        start = end + 1;
    }
    std::error_code rootError, fileError, typeError;
    const std::filesystem::path canonicalRoot = std::filesystem::canonical(root, rootError);
    // A plain name can still be a symlink out of root, so within needs the resolved path. A
    // missing file gives an error code here, not an exception.
    const std::filesystem::path canonicalFile = std::filesystem::canonical(file, fileError);
    if (rootError || fileError || !std::filesystem::is_regular_file(canonicalFile, typeError) ||
        !within(canonicalRoot, canonicalFile)) {
        refusal = "no such file";
        return std::nullopt;
    }
    return canonicalFile;
}

std::optional<std::filesystem::path> findAssetRoot(const std::filesystem::path& programDir) {
    for (const std::filesystem::path& root :
         {programDir / "view-web", programDir / ".." / "share" / "quorlane" / "view-web"}) {
        // A missing candidate only sets this code and yields false, so the next folder is tried.
        std::error_code error;
        if (std::filesystem::is_regular_file(root / "index.html", error))
            return std::filesystem::canonical(root, error);
    }
    return std::nullopt;
}

}  // namespace quorlane::tools
