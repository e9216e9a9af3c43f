// The viewer's HTTP and WebSocket server (civetweb): serves the page's files
// from the asset folder and, at /frames, hands each browser's WebSocket to a
// channel of the hub. A WebSocket that asks for the Foxglove subprotocol, at
// / or /frames, joins the Foxglove hub instead. A request is served only when its Host names this
// server, its Origin (for the WebSocket) is the page's own, it shows the
// token when one is set, and its address is under the connection caps. Every
// refused request is logged once, on standard error, limited per address.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser_hub.h"
#include "foxglove_hub.h"
#include "request_gate.h"
#include "view_log.h"

struct mg_context;

namespace quorlane::tools {

struct WebServerSettings {
    std::string listen = "127.0.0.1";  // an IPv4 address
    int port = 8080;                   // 0: any free port
    std::filesystem::path assets;
    std::vector<std::string> allowHosts;  // more names the Host header may give
    std::string token;                    // empty: none asked for
    int maxConnections = 128;
    int maxConnectionsPerAddress = 24;
    int headerTimeoutMs = 3000;  // for a request's whole header
    int idleMs = 5000;           // a page silent this long is dropped
};

class WebServer {
public:
    WebServer(BrowserHub& hub, foxglove::Hub& foxglove, WebServerSettings settings);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts listening; the empty string, or why it could not.
    std::string start();
    // The port it listens on, once started.
    int port() const { return mPort; }
    // Prints the counts of the peers' lines held back since the last call.
    void summarizeLog();

    struct Shared;  // what civetweb's callbacks see

private:
    BrowserHub& mHub;
    foxglove::Hub& mFoxglove;
    WebServerSettings mSettings;
    std::unique_ptr<Shared> mShared;
    mg_context* mContext = nullptr;
    int mPort = 0;
};

}  // namespace quorlane::tools
