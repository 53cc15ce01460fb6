#pragma once

#include "net/ProtocolParser.h"
#include "security/TlsSession.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tidewarden::server {

// One transport write that has not completed yet.
struct InFlight {
    std::chrono::steady_clock::time_point sentAt;
    std::uint64_t frames = 0;  // audio frames carried by the write; 0 for control messages
};

// One accepted connection: its TLS session, its frame parser and the state of the phone on the
// other end. Owned by the server's peer map and touched only on the server's queue.
struct Peer {
    enum class State : std::int32_t {
        tlsHandshake = 0,
        awaitHello = 1,
        awaitAuth = 2,
        awaitApproval = 3,
        ready = 4,  // authenticated
    };
    using TimePoint = std::chrono::steady_clock::time_point;

    std::uint64_t id = 0;
    std::unique_ptr<tls::Session> session;
    protocol::StreamParser parser;
    State state = State::tlsHandshake;
    bool listening = false;
    std::uint32_t capabilities = 0;
    std::uint32_t startOptions = 0;
    std::array<std::uint8_t, 16> deviceId{};
    bool trusted = false;  // authenticated: deviceId is trustworthy
    std::string name;
    std::array<std::uint8_t, 32> nonce{};
    std::deque<InFlight> inFlight;
    std::uint64_t framesInFlight = 0;
    TimePoint connectedAt{};
    TimePoint lastReceivedAt{};
    TimePoint lastPingAt{};
    TimePoint approvalStartedAt{};
    bool dropped = false;
    std::uint32_t lastStatus = 0;
    double rttMs = -1.0;
    std::uint64_t approvalId = 0;
    std::vector<std::uint8_t> plain;  // decrypted bytes of one receive
};

}  // namespace tidewarden::server
