#pragma once

#include "net/protocol/ProtocolParser.h"
#include "security/TlsSession.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tidewarden::server {

// What a peer's bytes pass through between its connection and its frame parser: the TLS session
// of the connection (TlsChannel). The handlers above see only plaintext and this contract, so a
// peer can also be admitted over a channel whose session is already established (the fuzz targets
// drive the handlers that way, without paying a handshake per input).
class PeerChannel {
public:
    virtual ~PeerChannel() = default;
    // Bytes from the network; decrypted application bytes are appended to `plain`. False: close.
    virtual bool receive(const std::uint8_t* data, std::size_t count, std::vector<std::uint8_t>& plain) = 0;
    // Application bytes to protect; false before the handshake or once the channel has failed.
    virtual bool send(const std::uint8_t* data, std::size_t count) = 0;
    // Appends every pending byte for the network to `out` and forgets it.
    virtual void takeOutgoing(std::vector<std::uint8_t>& out) = 0;
    virtual bool handshakeComplete() const = 0;
    virtual const std::string& error() const = 0;
};

// The channel of every connection the transport accepts.
class TlsChannel final : public PeerChannel {
public:
    explicit TlsChannel(std::shared_ptr<security::TlsContext> context) : session(std::move(context)) {}
    bool receive(const std::uint8_t* data, std::size_t count, std::vector<std::uint8_t>& plain) override {
        return session.receive(data, count, plain);
    }
    bool send(const std::uint8_t* data, std::size_t count) override { return session.send(data, count); }
    void takeOutgoing(std::vector<std::uint8_t>& out) override { session.takeOutgoing(out); }
    bool handshakeComplete() const override { return session.handshakeComplete(); }
    const std::string& error() const override { return session.error(); }

private:
    security::TlsSession session;
};

// One transport write that has not completed yet.
struct InFlight {
    std::chrono::steady_clock::time_point sentAt;
    std::uint64_t frames = 0;  // audio frames carried by the write; 0 for control messages
};

// One accepted connection: its TLS session, its frame parser and the state of the phone on the
// other end. Owned and written by Peers alone (the other parts see it const), on the server's
// queue.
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
    std::unique_ptr<PeerChannel> session;  // the TLS session (a TlsChannel) for accepted connections
    protocol::StreamParser parser;
    State state = State::tlsHandshake;
    std::uint32_t capabilities = 0;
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
    double rttMs = -1.0;
    std::vector<std::uint8_t> plain;  // decrypted bytes of one receive
};

}  // namespace tidewarden::server
