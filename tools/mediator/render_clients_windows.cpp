/*
 * Serves render clients inside the calling process, as a list of sessions that the caller's event
 * loop drives. A socket that is added joins the sockets offered for waiting, and each ready one
 * then gets a single command served. A session that ends has its socket closed at once but stays
 * in the list, marked by an invalid socket, until reap removes it. So reap belongs between serving
 * and the next addWaits, or the invalid socket would be waited on.
 */
#include <algorithm>

#include "render_clients.h"
#include "render_session.h"

namespace quorlane::tools {

void* mapTableMemory(std::size_t) { return nullptr; }

void unmapTableMemory(void*, std::size_t) {}

struct RenderClients::State {
    FrameTable& table;
    std::vector<RenderSession> sessions;
};

RenderClients::RenderClients(FrameTable& table) : mState(new State{table, {}}) {}

RenderClients::~RenderClients() { stopAll(); }

bool RenderClients::add(KinectSocketHandle socket) {
    mState->sessions.emplace_back(socket, mState->table);
    return true;
}

void RenderClients::addWaits(std::vector<SocketWait>& waits) const {
    for (const RenderSession& session : mState->sessions) waits.push_back({session.socket()});
}

void RenderClients::serveReady(const std::vector<SocketWait>& waits) {
    for (const SocketWait& wait : waits) {
        if (!wait.ready) continue;
        for (RenderSession& session : mState->sessions) {
            if (session.socket() != wait.socket || session.serveCommand()) continue;
            closeSocket(session.socket());
            // Overwritten, not erased: erasing here would invalidate the loop running over the
            // same vector.
            session = RenderSession(KINECT_INVALID_SOCKET, mState->table);
        }
    }
}

void RenderClients::reap() {
    std::vector<RenderSession>& sessions = mState->sessions;
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                  [](const RenderSession& session) {
                                      return session.socket() == KINECT_INVALID_SOCKET;
                                  }),
                   sessions.end());
}

std::size_t RenderClients::count() const { return mState->sessions.size(); }

void RenderClients::stopAll() {
    for (RenderSession& session : mState->sessions) closeSocket(session.socket());
    mState->sessions.clear();
}

}  // namespace quorlane::tools
