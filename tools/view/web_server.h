// The viewer's HTTP and WebSocket server (civetweb): serves the page's files
// from the asset folder and, at /frames, hands each browser's WebSocket to a
// channel of the hub. Every refused request is logged once, on standard error.
#pragma once

#include <filesystem>
#include <string>

#include "browser_hub.h"

struct mg_context;

namespace quorlane::tools {

struct WebServerSettings {
    std::string listen = "127.0.0.1";  // an IPv4 address
    int port = 8080;                   // 0: any free port
    std::filesystem::path assets;
};

class WebServer {
public:
    WebServer(BrowserHub& hub, WebServerSettings settings);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts listening; the empty string, or why it could not.
    std::string start();
    // The port it listens on, once started.
    int port() const { return mPort; }

private:
    BrowserHub& mHub;
    WebServerSettings mSettings;
    mg_context* mContext = nullptr;
    int mPort = 0;
};

}  // namespace quorlane::tools
