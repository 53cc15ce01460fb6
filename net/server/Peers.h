#pragma once

// The connections of the stream server: admission and its limits, the receive path through TLS
// and the frame parser, greeting and authentication, sending, closing, eviction, and the
// timeouts and pings of the tick. Pair requests go to the pairing flow and the messages of
// authenticated phones to the streaming engine; both act back only through PeerLink. Queue only.
// Handlers may close any peer, including the one being handled, so loops either collect ids
// first or look the peer up again after each step.

#include "net/protocol/ProtocolIds.h"
#include "net/server/Peer.h"
#include "net/server/PeerLink.h"
#include "net/server/ServerConfig.h"
#include "net/server/ServerTime.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tidewarden::security {
class TlsContext;
}
namespace tidewarden::security {
class PairingStore;
}
namespace tidewarden::protocol {
struct Message;
enum class ErrorCode : std::uint16_t;
}  // namespace tidewarden::protocol

namespace tidewarden::server {

class PairingFlow;
class ServerLog;
class StatsBoard;
class StreamingEngine;
class Transport;

class Peers final : public PeerLink {
public:
    // Most peers that have not authenticated yet, at once.
    static constexpr std::size_t maxUnauthenticated = 4;

    Peers(const ServerConfig& config, security::PairingStore& store, PairingFlow& pairing, StreamingEngine& engine,
          StatsBoard& board, const ServerLog& log);
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;

    // The transport that carries the connections, once it exists.
    void attach(Transport& transport) { net_ = &transport; }
    // The TLS context new connections get (made when the server starts).
    void useTls(std::shared_ptr<security::TlsContext> context) { tlsContext_ = std::move(context); }

    // --- called by the transport ---
    // A new connection: a TLS session on the context, or `channel` when one is given (a session
    // that is already established). 0 when the limits refuse it.
    std::uint64_t acceptPeer(std::unique_ptr<PeerChannel> channel = nullptr);
    void onReceived(std::uint64_t id, const std::uint8_t* data, std::size_t length);
    void onWriteDone(std::uint64_t id);

    // --- PeerLink ---
    const Peer* find(std::uint64_t id) const override;
    void send(std::uint64_t id, const std::vector<std::uint8_t>& bytes) override;
    void flush(std::uint64_t id, std::size_t frames) override;
    void settle(std::uint64_t id, const PairVerdict& verdict) override;
    // Listeners, names, round trip, state and epoch, in one snapshot.
    void publishStats() override;

    // Closes at once: whatever was queued for the connection is dropped.
    void closePeer(std::uint64_t id, const std::string& reason) { closePeerVia(id, reason, false); }
    // Closes once what was queued has gone out (within a second): for a connection just sent its
    // last word (an Error, a PairReject), which the phone must be able to read.
    void closePeerAfterSending(std::uint64_t id, const std::string& reason) { closePeerVia(id, reason, true); }
    // The connections in id order.
    std::vector<std::uint64_t> ids() const;
    // Every phone gets Stop and every connection closes (the server stops).
    void stopAll();
    // Every authenticated connection of a forgotten device is told so and closed.
    void dismiss(const protocol::DeviceId& deviceId);
    // The peer half of the tick: approval, handshake and receiver timeouts, stale writes, pings.
    void tick(TimePoint now);
    // The earliest moment tick() has something to do (a ping, a timeout); `limit` when none is
    // sooner.
    TimePoint nextDeadline(TimePoint limit) const;

private:
    TimePoint now() const { return nowOf(config_); }
    void log(const std::string& line) const;
    Peer* lookup(std::uint64_t id);
    std::size_t countUnauthenticated() const;
    void flushTls(Peer& peer, std::size_t frames);
    void handleMessages(std::uint64_t id);
    void sendPlain(Peer& peer, const std::vector<std::uint8_t>& bytes, std::size_t frames);
    void sendError(Peer& peer, protocol::ErrorCode code, const std::string& message);
    void onHello(Peer& peer, const protocol::Message& message);
    void onAuthOrPair(Peer& peer, const protocol::Message& message);
    void authenticated(Peer& peer, const protocol::DeviceId& deviceId, bool sendAuthOk);
    void closePeerVia(std::uint64_t id, const std::string& reason, bool afterSending);
    const std::array<std::uint8_t, 16>& senderId() const;

    // Encodes one or more messages into scratch (cleared first) with `encode` and sends them as
    // one TLS write.
    template <typename Encode>
    void sendMessage(Peer& peer, Encode&& encode) {
        scratch_.clear();
        encode(scratch_);
        sendPlain(peer, scratch_, 0);
    }

    const ServerConfig& config_;
    security::PairingStore& store_;
    PairingFlow& pairing_;
    StreamingEngine& engine_;
    StatsBoard& board_;
    const ServerLog& log_;
    Transport* net_ = nullptr;
    std::shared_ptr<security::TlsContext> tlsContext_;

    std::map<std::uint64_t, std::unique_ptr<Peer>> peers_;
    std::uint64_t nextPeerId_ = 1;
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint8_t> tlsOut_;
};

}  // namespace tidewarden::server
