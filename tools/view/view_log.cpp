/*
 * Prints the lines about web peers with the token masked, and counts those over the limit until
 * summarize() reports them; one mutex covers both, so the counts stay consistent across threads.
 */
#include "view_log.h"

#include "program.h"

namespace quorlane::tools {
namespace {

const char* describe(WebLogKind kind) {
    return kind == WebLogKind::Refused ? "requests refused" : "browsers that came or went";
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

std::string ViewLog::withoutToken(std::string line) const {
    // An empty search text matches at every position, so replaceAll() would never finish.
    if (mToken.empty()) return line;
    replaceAll(line, mToken, "(token)");
    // Lines may carry the token in its printable form, so that is masked too.
    replaceAll(line, printableText(mToken), "(token)");
    return line;
}

void ViewLog::report(WebLogKind kind, const std::string& address, const std::string& line) {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (mLimit.admit({address, kind})) tools::report(withoutToken(line));
}

void ViewLog::summarize() {
    const std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [key, heldBack] : mLimit.takeHeldBack())
        tools::report(std::string(describe(key.second)) + ": ... " + std::to_string(heldBack) +
                      " more like this from " + key.first);
}

}  // namespace quorlane::tools
