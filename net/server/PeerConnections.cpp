// Peers of the stream server: admission, the receive path through TLS and the frame parser,
// greeting and authentication, sending, closing, and the timeouts and pings of the tick.
// Everything here runs on the server's queue. Handlers may close any peer, including the one
// being handled, so loops either collect ids first or look the peer up again after each step.

#include "base/PrintableText.h"
#include "net/protocol/ProtocolMessages.h"
#include "net/server/StreamServerImpl.h"
#include "security/Crypto.h"

#include <utility>

namespace tidewarden {

using Peer = StreamServer::Impl::Peer;
using protocol::MessageType;

// Admits a connection and returns its id, or 0 when it is refused. A null channel gets a new
// TlsChannel; a given channel is used as it is.
std::uint64_t StreamServer::Impl::acceptPeer(std::unique_ptr<server::PeerChannel> channel) {
    // At most four connections may still be proving themselves. When those slots are full, the
    // newcomer takes the slot of the one that has got least far (still in the TLS handshake before
    // one that has greeted, and among equals the one silent for longest), so a host that keeps idle
    // sockets open cannot keep honest phones out: a phone completes its handshake long before the
    // idle sockets are renewed. A phone waiting for the user's approval keeps its slot.
    if (countUnauthenticated() >= maxUnauthenticated) {
        const Peer* stalest = nullptr;
        for (const auto& entry : peers) {
            const Peer& p = *entry.second;
            // Ready peers don't occupy these slots. Peers waiting for approval do, but are passed
            // over here.
            if (p.state == Peer::State::ready || p.state == Peer::State::awaitApproval) continue;
            // Relies on the numeric order of State. A peer in tlsHandshake (0) that was silent for
            // 1 second goes before one in awaitAuth (2) silent for 9 seconds; silence decides only
            // between equal states.
            if (stalest == nullptr || p.state < stalest->state ||
                (p.state == stalest->state && p.lastReceivedAt < stalest->lastReceivedAt))
                stalest = &p;
        }
        // Reached when every slot belongs to a phone waiting for approval, so the newcomer is the
        // one turned away.
        if (stalest == nullptr) {
            log("refused a connection (too many)");
            return 0;
        }
        closePeer(stalest->id, "making room for a new connection");
    }
    // A cap on the whole map, checked after any slot was freed. With 8 listeners and 4
    // unauthenticated slots, a thirteenth connection is refused.
    if (peers.size() >= config.maxListeners + maxUnauthenticated) {
        log("refused a connection (too many)");
        return 0;
    }
    auto peer = std::make_unique<Peer>();
    peer->id = nextPeerId++;
    peer->session = channel ? std::move(channel) : std::make_unique<server::TlsChannel>(tlsContext);
    const auto t = now();
    // All three times start at admission. Left at their defaults, silence and the ping interval
    // would be measured from the clock's epoch.
    peer->connectedAt = peer->lastReceivedAt = peer->lastPingAt = t;
    peer->rttMs = -1.0;
    // Saved before the move, which leaves `peer` null.
    const auto id = peer->id;
    peers.emplace(id, std::move(peer));
    return id;
}

// The pointer stays valid while other peers are added, since the map owns each Peer through a
// unique_ptr, but it dangles once this peer is closed. Look the peer up again after a call that
// may close it.
StreamServer::Impl::Peer* StreamServer::Impl::find(std::uint64_t id) {
    const auto it = peers.find(id);
    return it == peers.end() ? nullptr : it->second.get();
}

// Counts every state short of ready, including a phone waiting for approval.
std::size_t StreamServer::Impl::countUnauthenticated() const {
    std::size_t count = 0;
    for (const auto& entry : peers)
        if (entry.second->state != Peer::State::ready) ++count;
    return count;
}

// --- sending ------------------------------------------------------------------------------------

void StreamServer::Impl::flushTls(Peer& peer, std::size_t frames) {
    // takeOutgoing() appends, so leftovers in the recycled buffer would be sent again without
    // this.
    tlsOut.clear();
    peer.session->takeOutgoing(tlsOut);
    // No bytes means no write, and so no completion to remove an entry. Each entry in inFlight
    // must stand for exactly one writeBuffer() call.
    if (tlsOut.empty()) return;
    // Recorded before the write is handed over, so its completion has an entry to find.
    peer.inFlight.push_back({now(), frames});
    peer.framesInFlight += frames;
    // The records go to the transport as they are; tlsOut comes back as an emptied buffer of an
    // earlier write, so a steady stream moves its buffers round without copying or allocating.
    net().writeBuffer(peer.id, tlsOut);
}

void StreamServer::Impl::sendPlain(Peer& peer, const std::vector<std::uint8_t>& bytes, std::size_t frames) {
    // When the channel refuses the bytes, as it does before the handshake, nothing is queued and
    // no frames are counted.
    if (peer.session->send(bytes.data(), bytes.size())) flushTls(peer, frames);
}

void StreamServer::Impl::sendError(Peer& peer, protocol::ErrorCode code, const std::string& message) {
    sendMessage(peer, [&](auto& out) { protocol::encodeError(out, {code, message}); });
}

// Takes off the oldest entry, which relies on a connection's writes completing in the order they
// were made. With writes of 480, 0 and 480 frames pending, the first completion lowers
// framesInFlight from 960 to 480. A completion for a closed peer is ignored.
void StreamServer::Impl::onWriteDone(std::uint64_t id) {
    Peer* peer = find(id);
    if (!peer || peer->inFlight.empty()) return;
    peer->framesInFlight -= peer->inFlight.front().frames;
    peer->inFlight.pop_front();
}

// --- receiving ----------------------------------------------------------------------------------

void StreamServer::Impl::onReceived(std::uint64_t id, const std::uint8_t* data, std::size_t length) {
    Peer* peer = find(id);
    if (!peer) return;
    // Any bytes count as a sign of life, even ones that don't yield a message. The receiver
    // timeout and the choice of the stalest peer both use this time.
    peer->lastReceivedAt = now();

    if (!peer->session->receive(data, length, peer->plain)) {
        closePeer(id, "TLS: " + peer->session->error());
        return;
    }
    // Receiving can itself produce output, such as handshake replies, so this runs even when no
    // plaintext came out. Zero frames mark it as a control write.
    flushTls(*peer, 0);
    // Must come before the messages are handled: the bytes that finish the handshake may be
    // followed by HELLO in the same receive, and handleMessages() stops at a peer still in
    // tlsHandshake.
    if (peer->state == Peer::State::tlsHandshake && peer->session->handshakeComplete())
        peer->state = Peer::State::awaitHello;

    if (peer->plain.empty()) return;
    // A parse error is held back until the messages the parser has ready are handled. The peer is
    // then looked up again, because one of their handlers may have closed it.
    const bool ok = peer->parser.feed(peer->plain);
    peer->plain.clear();
    handleMessages(id);
    peer = find(id);
    if (peer && !ok) closePeer(id, std::string("protocol error: ") + protocol::toString(peer->parser.error()));
}

// Takes an id instead of a reference because a handler may destroy the peer; each round begins
// with a fresh lookup and ends the loop if it fails.
void StreamServer::Impl::handleMessages(std::uint64_t id) {
    for (;;) {
        Peer* peer = find(id);
        if (!peer) return;
        auto message = peer->parser.next();
        if (!message) return;

        if (message->type == MessageType::Pong) {
            // The phone returns the nanosecond value that tickPeers() put in its ping, so a
            // difference of 12,500,000 gives 12.5 ms. The signed cast turns a value ahead of the
            // clock into a negative time instead of a huge one. An undecodable pong is dropped.
            if (const auto value = protocol::decodePingPong(message->payload))
                peer->rttMs = static_cast<double>(static_cast<std::int64_t>(nanos(now()) - *value)) / 1'000'000.0;
            continue;
        }
        if (message->type == MessageType::Ping) {
            if (const auto value = protocol::decodePingPong(message->payload))
                sendMessage(*peer, [&](auto& out) { protocol::encodePong(out, *value); });
            continue;
        }
        switch (peer->state) {
        case Peer::State::tlsHandshake: return;
        case Peer::State::awaitHello: onHello(*peer, *message); break;
        case Peer::State::awaitAuth: onAuthOrPair(*peer, *message); break;
        // Messages sent while the user decides are taken from the parser and dropped, so none is
        // left to be acted on once the phone is approved.
        case Peer::State::awaitApproval: break;
        case Peer::State::ready: onReady(*peer, *message); break;
        }
    }
}

// --- greeting and authentication ----------------------------------------------------------------

void StreamServer::Impl::onHello(Peer& peer, const protocol::Message& message) {
    std::optional<protocol::Hello> hello;
    // A message of another type leaves `hello` empty, so a wrong type, an undecodable payload and
    // a wrong role all end in the same refusal.
    if (message.type == MessageType::Hello) hello = protocol::decodeHello(message.payload);
    if (!hello || hello->role != protocol::Role::phone) {
        sendError(peer, protocol::ErrorCode::ProtocolViolation, "expected HELLO");
        // This destroys the peer that `peer` refers to, so the return must follow at once. The
        // same holds for the other handlers here.
        closePeer(peer.id, "bad HELLO");
        return;
    }
    peer.name = hello->name;
    peer.capabilities = hello->capabilities;
    // A new nonce for each connection makes an answer computed for another connection fail. It is
    // kept in the peer because onAuthOrPair() recomputes the MAC from it.
    security::randomBytes(peer.nonce.data(), peer.nonce.size());

    sendMessage(peer, [&](auto& out) {
        protocol::encodeHello(out, {protocol::Role::computer, protocol::Capability::computer, config.name});
        protocol::encodeAuthChallenge(out, {peer.nonce, senderId()});
    });
    peer.state = Peer::State::awaitAuth;
}

void StreamServer::Impl::onAuthOrPair(Peer& peer, const protocol::Message& message) {
    if (message.type == MessageType::PairRequest) {
        const auto request = protocol::decodePairRequest(message.payload);
        if (!request) {
            sendError(peer, protocol::ErrorCode::ProtocolViolation, "bad PAIR_REQUEST");
            closePeer(peer.id, "bad PAIR_REQUEST");
            return;
        }
        onPairRequest(peer, *request);
        return;
    }
    if (message.type == MessageType::AuthResponse) {
        // An undecodable response, an unknown device and a wrong MAC all fall through to one
        // error, so the phone isn't told which check failed.
        if (const auto response = protocol::decodeAuthResponse(message.payload)) {
            if (const auto device = store->find(response->deviceId)) {
                // The MAC covers this computer's id, the nonce and the device id under the key
                // stored at pairing, so it holds only for this computer, connection and phone.
                const auto expected = security::authMac(device->key, senderId(), peer.nonce, response->deviceId);
                if (security::constantTimeEqual(expected.data(), response->mac.data(), expected.size())) {
                    authenticated(peer, response->deviceId, true);
                    return;
                }
            }
        }
        sendError(peer, protocol::ErrorCode::NotPaired, "This phone isn't paired with this computer.");
        closePeer(peer.id, "authentication failed");
        return;
    }
    sendError(peer, protocol::ErrorCode::NotPaired, "Pair this phone first.");
    closePeer(peer.id, "not authenticated");
}

// Makes a proven phone a listener, or closes it at the limit. With a limit of 2 and phones A and B
// ready, A reconnecting first loses its old connection, leaving one ready, and is then admitted.
void StreamServer::Impl::authenticated(Peer& peer, const DeviceId& deviceId, bool sendAuthOk) {
    // One connection per phone: the old connection goes before counting, so a phone that
    // reconnects never hits the listener limit on its own account.
    std::vector<std::uint64_t> others;
    // The ids are collected first because closePeer() erases from the map being walked. Only
    // trusted peers are compared, as the others have not proven a device id.
    for (const auto& [otherId, other] : peers)
        if (otherId != peer.id && other->trusted && other->deviceId == deviceId) others.push_back(otherId);
    for (const auto otherId : others) {
        Peer* other = find(otherId);
        if (!other) continue;
        sendMessage(*other, [](auto& out) { protocol::encodeStop(out, {protocol::StopReason::Replaced}); });
        closePeer(otherId, "replaced by the same phone reconnecting");
    }

    std::size_t ready = 0;
    // The peer being admitted isn't ready yet, so it doesn't count itself.
    for (const auto& entry : peers)
        if (entry.second->state == Peer::State::ready) ++ready;
    if (ready >= config.maxListeners) {
        sendError(peer, protocol::ErrorCode::TooManyListeners, "Too many phones are listening to this source.");
        closePeer(peer.id, "listener limit");
        return;
    }
    peer.deviceId = deviceId;
    peer.trusted = true;
    peer.state = Peer::State::ready;
    // A phone may have been silent for long while the user decided. From here the receiver timeout
    // applies, and without this reset the next tick could close it at once.
    peer.lastReceivedAt = now();
    if (sendAuthOk) sendMessage(peer, [](auto& out) { protocol::encodeAuthOk(out); });
    log(quotedName(peer.name) + " connected (" + (sendAuthOk ? "paired phone" : "newly paired") + ")");
    publishStats();
}

// --- closing ------------------------------------------------------------------------------------

namespace {
// The name is empty until HELLO has been accepted.
std::string label(const Peer& peer) { return peer.name.empty() ? std::string("connection") : quotedName(peer.name); }
}  // namespace

void StreamServer::Impl::closePeer(std::uint64_t id, const std::string& reason) { closePeerVia(id, reason, false); }

void StreamServer::Impl::closePeerAfterSending(std::uint64_t id, const std::string& reason) {
    closePeerVia(id, reason, true);
}

// Both ways of closing end here. An id that is no longer in the map is ignored, so closing twice
// is harmless.
void StreamServer::Impl::closePeerVia(std::uint64_t id, const std::string& reason, bool afterSending) {
    const auto it = peers.find(id);
    if (it == peers.end()) return;
    // Logged before the erase, because the label reads the peer's name.
    log("closing " + label(*it->second) + ": " + reason);
    if (afterSending) net().closeAfterSending(id);
    else net().close(id);
    // Destroys the Peer with its channel and parser; references and pointers to it held by callers
    // end here.
    peers.erase(it);
    publishStats();
}

// --- timeouts and pings -------------------------------------------------------------------------

StreamServer::Impl::TimePoint StreamServer::Impl::nextPeerDeadline(TimePoint limit) const {
    const auto after = [](TimePoint from, double ms) {
        // The settings are fractional milliseconds, so the sum needs a cast back to the clock's
        // own tick to remain a TimePoint.
        return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    };
    TimePoint next = limit;
    for (const auto& entry : peers) {
        const Peer& peer = *entry.second;
        // The cases must match those of tickPeers(): a timeout present there but absent here would
        // be noticed only when something else caused a tick.
        switch (peer.state) {
        case Peer::State::awaitApproval: next = std::min(next, after(peer.approvalStartedAt, config.approvalTimeoutMs)); break;
        case Peer::State::ready:
            // With a last ping at 10 s, an interval of 2000 ms, last bytes at 9 s and a timeout of
            // 8000 ms, the candidates are 12 s and 17 s, so 12 s is taken.
            next = std::min({next, after(peer.lastPingAt, config.pingIntervalMs),
                             after(peer.lastReceivedAt, config.receiverTimeoutMs)});
            // The front entry is the oldest write, so it is the first that can become stale.
            if (!peer.inFlight.empty()) next = std::min(next, after(peer.inFlight.front().sentAt, config.staleAfterMs));
            break;
        // Covers the handshake, HELLO and authentication with one allowance counted from the
        // connection's start, so sending more bytes doesn't extend it.
        default: next = std::min(next, after(peer.connectedAt, config.handshakeTimeoutMs)); break;
        }
    }
    return next;
}

void StreamServer::Impl::tickPeers(TimePoint t) {
    // Closing waits until the loop has ended, since closePeer() erases from `peers`. The reasons
    // are string literals, so the stored pointers stay valid.
    std::vector<std::pair<std::uint64_t, const char*>> closing;
    for (auto& [id, peerPtr] : peers) {
        Peer& peer = *peerPtr;
        switch (peer.state) {
        case Peer::State::awaitApproval:
            if (millisBetween(peer.approvalStartedAt, t) > config.approvalTimeoutMs)
                closing.emplace_back(id, "approval timed out");
            break;
        case Peer::State::ready:
            if (millisBetween(peer.lastPingAt, t) >= config.pingIntervalMs) {
                // The next interval counts from this tick, so a late tick sends one ping and
                // doesn't make up for missed ones.
                peer.lastPingAt = t;
                sendMessage(peer, [&](auto& out) { protocol::encodePing(out, nanos(t)); });
            }
            if (millisBetween(peer.lastReceivedAt, t) > config.receiverTimeoutMs) {
                // Silence is tested before the backlog, so a peer that meets both conditions is
                // queued once and isn't counted as a stale disconnect.
                closing.emplace_back(id, "receiver timed out");
            } else if (!peer.inFlight.empty() && millisBetween(peer.inFlight.front().sentAt, t) > config.staleAfterMs) {
                {
                    std::lock_guard lock(statsMutex);
                    ++statsSnapshot.staleDisconnects;
                }
                // Judged by the age of the oldest unfinished write, audio or control. With a limit
                // of 3000 ms, a write pending for 3200 ms ends the connection even if the phone is
                // still sending.
                closing.emplace_back(id, "stream stale (network backlog)");
            }
            break;
        default:
            if (millisBetween(peer.connectedAt, t) > config.handshakeTimeoutMs)
                closing.emplace_back(id, "handshake/authentication timed out");
            break;
        }
    }
    for (const auto& [id, reason] : closing) closePeer(id, reason);
}

}  // namespace tidewarden
