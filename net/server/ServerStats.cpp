/*
 * Maps a server state to a fixed lowercase word, returned as a string literal that the caller must
 * not free.
 */
#include "net/server/ServerStats.h"

namespace tidewarden::server {

const char* toString(ServerState state) {
    switch (state) {
        case ServerState::idle: return "idle";
        case ServerState::listening: return "listening";
        case ServerState::connected: return "connected";
        case ServerState::streaming: return "streaming";
        case ServerState::failed: return "failed";
    }
    // Reached by a cast integer such as 5.
    return "?";
}

}  // namespace tidewarden::server
