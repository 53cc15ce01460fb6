#pragma once

// Shared by the TLS tests: one identity for the whole test program and an in-memory link that
// carries each session's outgoing bytes to the other until both are quiet.

#include "security/Identity.h"
#include "security/TlsSession.h"

#include <gtest/gtest.h>

#include <vector>

namespace tidewarden::testing {

inline const security::Identity& testIdentity() {
    static const security::Identity identity = [] {
        std::string error;
        auto made = security::Identity::generate(&error);
        if (!made) ADD_FAILURE() << error;
        return made.value_or(security::Identity{});
    }();
    return identity;
}

struct MemoryLink {
    MemoryLink(security::TlsSession& c, security::TlsSession& s) : client(c), server(s) {}

    security::TlsSession& client;
    security::TlsSession& server;
    std::vector<std::uint8_t> toClient;  // plaintext the client received
    std::vector<std::uint8_t> toServer;  // plaintext the server received

    // Moves bytes both ways until neither side has anything to send. False if a side failed.
    bool pump() {
        for (int round = 0; round < 64; ++round) {
            std::vector<std::uint8_t> wire;
            client.takeOutgoing(wire);
            const bool clientSent = !wire.empty();
            if (clientSent && !server.receive(wire.data(), wire.size(), toServer)) return false;
            wire.clear();
            server.takeOutgoing(wire);
            const bool serverSent = !wire.empty();
            if (serverSent && !client.receive(wire.data(), wire.size(), toClient)) return false;
            if (!clientSent && !serverSent) return true;
        }
        return false;
    }
};

}  // namespace tidewarden::testing
