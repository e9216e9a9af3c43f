// The viewer's lines about its web peers, on standard error. They are
// limited per peer address and kind: the first kLinesPerInterval of an
// interval are printed, the rest counted, and summarize() prints one line
// per kind and address that had more. The token never appears in a line.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "line_limit.h"

namespace quorlane::tools {

enum class WebLogKind { Refused, Browser };

class ViewLog {
public:
    static constexpr int kLinesPerInterval = 3;

    explicit ViewLog(std::string token) : mToken(std::move(token)) {}

    // A line caused by the peer at this address; peer text in it is already
    // made printable.
    void report(WebLogKind kind, const std::string& address, const std::string& line);
    // "... N more like this from ADDR" for every kind and address whose lines
    // were held back since the last call.
    void summarize();

private:
    std::string withoutToken(std::string line) const;

    const std::string mToken;
    std::mutex mMutex;
    LineLimit<std::pair<std::string, WebLogKind>> mLimit{kLinesPerInterval};
};

}  // namespace quorlane::tools
