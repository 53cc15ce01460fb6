// Peers of the stream server: admission, the receive path through TLS and the frame parser,
// greeting and authentication, sending, closing, and the timeouts and pings of the tick.
// Everything here runs on the server's queue. Handlers may close any peer, including the one
// being handled, so loops either collect ids first or look the peer up again after each step.

#include "net/server/Peers.h"

#include "base/PrintableText.h"
#include "net/protocol/ProtocolMessages.h"
#include "net/server/PairingFlow.h"
#include "net/server/ServerLog.h"
#include "net/server/ServerTransport.h"
#include "net/server/StatsBoard.h"
#include "net/server/StreamingEngine.h"
#include "security/Crypto.h"
#include "security/PairingStore.h"

#include <algorithm>
#include <utility>

namespace tidewarden::server {

using protocol::MessageType;

// The constructor only binds references, so the config, store, pairing flow, engine, board and log
// must all outlive this object. No connection can be served until attach() has set the transport,
// because sending, closing and publishing all go through net_.
Peers::Peers(const ServerConfig& config, security::PairingStore& store, PairingFlow& pairing, StreamingEngine& engine,
             StatsBoard& board, const ServerLog& log)
    : config_(config), store_(store), pairing_(pairing), engine_(engine), board_(board), log_(log) {
    // One buffer serves every outgoing message, and sendMessage() clears it before encoding. An
    // encode callback must therefore not send anything itself, or it would wipe the bytes it is
    // still building.
    scratch_.reserve(512);
}

void Peers::log(const std::string& line) const { log_.write(line); }

const std::array<std::uint8_t, 16>& Peers::senderId() const { return store_.identity().senderId; }

// Returns the new connection's id, or 0 when it is refused. Ids start at 1, so 0 can't be mistaken
// for a peer. Room is made by closing at most one existing connection.
std::uint64_t Peers::acceptPeer(std::unique_ptr<PeerChannel> channel) {
    // At most four connections may still be proving themselves. When those slots are full, the
    // newcomer takes the slot of the one that has got least far (still in the TLS handshake before
    // one that has greeted, and among equals the one silent for longest), so a host that keeps idle
    // sockets open cannot keep honest phones out: a phone completes its handshake long before the
    // idle sockets are renewed. A phone waiting for the user's approval keeps its slot.
    if (countUnauthenticated() >= maxUnauthenticated) {
        const Peer* stalest = nullptr;
        for (const auto& entry : peers_) {
            const Peer& p = *entry.second;
            // A ready peer holds no unauthenticated slot, so closing it would free nothing here.
            if (p.state == Peer::State::ready || p.state == Peer::State::awaitApproval) continue;
            // The comparison relies on the declaration order of Peer::State, with earlier stages
            // comparing lower. For example, a peer in the TLS handshake that was heard from a
            // second ago goes before one in awaitAuth that has been silent for five.
            if (stalest == nullptr || p.state < stalest->state ||
                (p.state == stalest->state && p.lastReceivedAt < stalest->lastReceivedAt))
                stalest = &p;
        }
        // Nothing can be evicted when every unauthenticated slot belongs to a phone awaiting
        // approval, so the newcomer is turned away.
        if (stalest == nullptr) {
            log("refused a connection (too many)");
            return 0;
        }
        closePeer(stalest->id, "making room for a new connection");
    }
    // The total is bounded as well: with the default of 8 listeners, a connection is refused once
    // 12 peers exist.
    if (peers_.size() >= config_.maxListeners + maxUnauthenticated) {
        log("refused a connection (too many)");
        return 0;
    }
    auto peer = std::make_unique<Peer>();
    peer->id = nextPeerId_++;
    // Without a given channel the session is built on tlsContext_, so useTls() has to come before
    // the first such connection.
    peer->session = channel ? std::move(channel) : std::make_unique<TlsChannel>(tlsContext_);
    const auto t = now();
    // All three clocks start together: connectedAt bounds the time to authenticate, lastReceivedAt
    // ranks peers for eviction, and lastPingAt sets when the first ping is due. A round trip of -1
    // means not measured yet.
    peer->connectedAt = peer->lastReceivedAt = peer->lastPingAt = t;
    peer->rttMs = -1.0;
    const auto id = peer->id;
    peers_.emplace(id, std::move(peer));
    return id;
}

Peer* Peers::lookup(std::uint64_t id) {
    const auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second.get();
}

// A phone waiting for approval counts here too, although acceptPeer() won't evict it.
std::size_t Peers::countUnauthenticated() const {
    std::size_t count = 0;
    for (const auto& entry : peers_)
        if (entry.second->state != Peer::State::ready) ++count;
    return count;
}

// --- sending ------------------------------------------------------------------------------------

const Peer* Peers::find(std::uint64_t id) const {
    const auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second.get();
}

std::vector<std::uint64_t> Peers::ids() const {
    std::vector<std::uint64_t> ids;
    ids.reserve(peers_.size());
    for (const auto& entry : peers_) ids.push_back(entry.first);
    return ids;
}

void Peers::send(std::uint64_t id, const std::vector<std::uint8_t>& bytes) {
    if (Peer* peer = lookup(id)) sendPlain(*peer, bytes, 0);
}

void Peers::flush(std::uint64_t id, std::size_t frames) {
    if (Peer* peer = lookup(id)) flushTls(*peer, frames);
}

// Moves whatever the session has produced to the transport as one write and records it in
// inFlight. That queue feeds the backlog figures in publishStats() and the stale check in tick().
void Peers::flushTls(Peer& peer, std::size_t frames) {
    tlsOut_.clear();
    peer.session->takeOutgoing(tlsOut_);
    // An empty write must not be recorded, since no completion would ever come to remove its
    // entry.
    if (tlsOut_.empty()) return;
    // Every write gets an entry, even one with 0 audio frames, because onWriteDone() removes
    // exactly one per completion. The entry is added before the write is handed over, so it is
    // already there when the completion arrives.
    peer.inFlight.push_back({now(), frames});
    peer.framesInFlight += frames;
    // The records go to the transport as they are; tlsOut comes back as an emptied buffer of an
    // earlier write, so a steady stream moves its buffers round without copying or allocating.
    net_->writeBuffer(peer.id, tlsOut_);
}

void Peers::sendPlain(Peer& peer, const std::vector<std::uint8_t>& bytes, std::size_t frames) {
    // The session turns plaintext into records that wait inside it; flushTls() then takes
    // everything waiting, not just this message. If the session refuses the bytes, nothing is
    // written.
    if (peer.session->send(bytes.data(), bytes.size())) flushTls(peer, frames);
}

void Peers::sendError(Peer& peer, protocol::ErrorCode code, const std::string& message) {
    sendMessage(peer, [&](auto& out) { protocol::encodeError(out, {code, message}); });
}

// Completions are matched to writes by order alone, oldest first. With writes of 0 and 480 frames
// pending, the first completion leaves framesInFlight at 480 and the second brings it to 0.
void Peers::onWriteDone(std::uint64_t id) {
    Peer* peer = lookup(id);
    // A completion can arrive after its peer was closed, and an empty queue has no front to read
    // or subtract.
    if (!peer || peer->inFlight.empty()) return;
    peer->framesInFlight -= peer->inFlight.front().frames;
    peer->inFlight.pop_front();
}

// --- receiving ----------------------------------------------------------------------------------

void Peers::onReceived(std::uint64_t id, const std::uint8_t* data, std::size_t length) {
    Peer* peer = lookup(id);
    if (!peer) return;
    // Any bytes count as a sign of life, not only complete messages, so the receiver timeout
    // measures silence on the wire.
    peer->lastReceivedAt = now();

    if (!peer->session->receive(data, length, peer->plain)) {
        closePeer(id, "TLS: " + peer->session->error());
        return;
    }
    // Handshake replies are produced by receive() and must go out even when no plaintext came with
    // them, or the phone would wait for its answer forever.
    flushTls(*peer, 0);
    // The state moves on before the plaintext is handled, because a Hello may arrive in the same
    // read that completes the handshake and handleMessages() ignores messages in the handshake
    // state.
    if (peer->state == Peer::State::tlsHandshake && peer->session->handshakeComplete())
        peer->state = Peer::State::awaitHello;

    if (peer->plain.empty()) return;
    // The result is kept rather than acted on at once, so that complete messages ahead of the
    // malformed bytes are still handled before the connection closes.
    const bool ok = peer->parser.feed(peer->plain);
    peer->plain.clear();
    handleMessages(id);
    // A handler may have destroyed the peer, so the old pointer can't be used to read the parser's
    // error.
    peer = lookup(id);
    if (peer && !ok) closePeer(id, std::string("protocol error: ") + protocol::toString(peer->parser.error()));
}

// Drains the parser one message at a time and dispatches by the peer's state. The state is read
// afresh for each message, so a Hello and an AuthResponse arriving together are each handled in
// the right stage.
void Peers::handleMessages(std::uint64_t id) {
    for (;;) {
        Peer* peer = lookup(id);
        if (!peer) return;
        auto message = peer->parser.next();
        if (!message) return;

        // Pings and pongs are answered before the state switch, so they work while a phone is
        // still authenticating or waiting for approval. Undecodable ones are dropped without
        // closing.
        if (message->type == MessageType::Pong) {
            // tick() sends its own clock reading in nanoseconds and the phone echoes it, so the
            // difference is the round trip: 12,000,000 ns gives 12.0 ms.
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
            // Messages from a waiting phone are consumed and discarded; only settle() or a close
            // moves it out of this state.
            case Peer::State::awaitApproval: break;
            case Peer::State::ready: engine_.onReady(*peer, *message); break;
        }
    }
}

// --- greeting and authentication ----------------------------------------------------------------

void Peers::onHello(Peer& peer, const protocol::Message& message) {
    std::optional<protocol::Hello> hello;
    if (message.type == MessageType::Hello) hello = protocol::decodeHello(message.payload);
    if (!hello || hello->role != protocol::Role::phone) {
        sendError(peer, protocol::ErrorCode::ProtocolViolation, "expected HELLO");
        closePeerAfterSending(peer.id, "bad HELLO");
        return;
    }
    peer.name = hello->name;
    peer.capabilities = hello->capabilities;
    // The nonce is drawn anew for each greeting and kept on the peer, because onAuthOrPair() needs
    // it to recompute the MAC. A response made for another connection therefore won't match.
    security::randomBytes(peer.nonce.data(), peer.nonce.size());

    sendMessage(peer, [&](auto& out) {
        protocol::encodeHello(out, {protocol::Role::computer, protocol::Capability::computer, config_.name});
        protocol::encodeAuthChallenge(out, {peer.nonce, senderId()});
    });
    peer.state = Peer::State::awaitAuth;
}

// A phone proves itself either by asking to pair or by answering the challenge with the key it
// already shares. Anything else ends the connection.
void Peers::onAuthOrPair(Peer& peer, const protocol::Message& message) {
    if (message.type == MessageType::PairRequest) {
        const auto request = protocol::decodePairRequest(message.payload);
        if (!request) {
            sendError(peer, protocol::ErrorCode::ProtocolViolation, "bad PAIR_REQUEST");
            closePeerAfterSending(peer.id, "bad PAIR_REQUEST");
            return;
        }
        // settle() may close and destroy the peer, so nothing may touch `peer` after this call.
        settle(peer.id, pairing_.onPairRequest(peer, *request));
        return;
    }
    if (message.type == MessageType::AuthResponse) {
        if (const auto response = protocol::decodeAuthResponse(message.payload)) {
            if (const auto device = store_.find(response->deviceId)) {
                // The MAC covers the sender id, this connection's nonce and the device id, so it
                // ties the stored key to this computer, this connection and this phone.
                const auto expected = security::authMac(device->key, senderId(), peer.nonce, response->deviceId);
                // The comparison takes the same time wherever the bytes differ, so its duration
                // doesn't reveal how much of a MAC was right.
                if (security::constantTimeEqual(expected.data(), response->mac.data(), expected.size())) {
                    authenticated(peer, response->deviceId, true);
                    return;
                }
            }
        }
        // An undecodable response, an unknown device and a wrong MAC all end here with the same
        // answer, so the phone can't tell which it was.
        sendError(peer, protocol::ErrorCode::NotPaired, "This phone isn't paired with this computer.");
        closePeerAfterSending(peer.id, "authentication failed");
        return;
    }
    sendError(peer, protocol::ErrorCode::NotPaired, "Pair this phone first.");
    closePeerAfterSending(peer.id, "not authenticated");
}

void Peers::authenticated(Peer& peer, const protocol::DeviceId& deviceId, bool sendAuthOk) {
    // One connection per phone: the old connection goes before counting, so a phone that
    // reconnects never hits the listener limit on its own account.
    std::vector<std::uint64_t> others;
    // Only trusted peers are matched, since settle() stores a device id on a phone that is still
    // waiting for approval. Ids are collected first because closing erases from the map being
    // walked.
    for (const auto& [otherId, other] : peers_)
        if (otherId != peer.id && other->trusted && other->deviceId == deviceId) others.push_back(otherId);
    for (const auto otherId : others) {
        Peer* other = lookup(otherId);
        if (!other) continue;
        sendMessage(*other, [](auto& out) { protocol::encodeStop(out, {protocol::StopReason::Replaced}); });
        closePeer(otherId, "replaced by the same phone reconnecting");
    }

    // The new peer isn't ready yet, so it doesn't count itself: with a limit of 8, the eighth
    // phone sees 7 and gets in, and the ninth sees 8 and is refused.
    std::size_t ready = 0;
    for (const auto& entry : peers_)
        if (entry.second->state == Peer::State::ready) ++ready;
    if (ready >= config_.maxListeners) {
        sendError(peer, protocol::ErrorCode::TooManyListeners, "Too many phones are listening to this source.");
        closePeerAfterSending(peer.id, "listener limit");
        return;
    }
    peer.deviceId = deviceId;
    peer.trusted = true;
    peer.state = Peer::State::ready;
    // A phone may have been silent for up to two minutes while awaiting approval. Without this
    // reset, the next tick would apply the three-second receiver timeout to that silence and close
    // it.
    peer.lastReceivedAt = now();
    if (sendAuthOk) sendMessage(peer, [](auto& out) { protocol::encodeAuthOk(out); });
    log(base::quotedName(peer.name) + " connected (" + (sendAuthOk ? "paired phone" : "newly paired") + ")");
    publishStats();
}

// --- closing ------------------------------------------------------------------------------------

namespace {
std::string label(const Peer& peer) {
    return peer.name.empty() ? std::string("connection") : base::quotedName(peer.name);
}
}  // namespace

// The one way out for every peer. It does nothing for an unknown id, so closing twice is harmless.
void Peers::closePeerVia(std::uint64_t id, const std::string& reason, bool afterSending) {
    const auto it = peers_.find(id);
    if (it == peers_.end()) return;
    log("closing " + label(*it->second) + ": " + reason);
    if (afterSending) net_->closeAfterSending(id);
    else net_->close(id);
    // Noted now because the Peer is destroyed below, while the pairing flow is told last, when
    // find() no longer returns this connection.
    const bool waited = it->second->state == Peer::State::awaitApproval;
    engine_.peerGone(id);  // before its Peer goes: the engine holds it while it listens
    peers_.erase(it);
    // Published after the erase, so the closed phone is already missing from the listener list.
    publishStats();
    if (waited) pairing_.peerGone(id);
}

void Peers::stopAll() {
    for (const auto id : ids()) {
        Peer* peer = lookup(id);
        if (!peer) continue;
        // Before the handshake completes there is no session to carry a Stop, so such a connection
        // is just closed.
        if (peer->state != Peer::State::tlsHandshake)
            sendMessage(*peer, [](auto& out) { protocol::encodeStop(out, {protocol::StopReason::ServerStopping}); });
        closePeerAfterSending(id, "server stopped");
    }
}

void Peers::dismiss(const protocol::DeviceId& deviceId) {
    std::vector<std::uint64_t> ids;
    // A phone that merely claims this device id, without being trusted, is left alone.
    for (const auto& [id, peer] : peers_)
        if (peer->trusted && peer->deviceId == deviceId) ids.push_back(id);
    for (const auto id : ids) {
        Peer* peer = lookup(id);
        if (!peer) continue;
        sendError(*peer, protocol::ErrorCode::NotPaired, "This computer forgot this phone.");
        closePeerAfterSending(id, "pairing removed");
    }
}

// --- pairing --------------------------------------------------------------------------------------

void Peers::settle(std::uint64_t id, const PairVerdict& verdict) {
    Peer* peer = lookup(id);
    if (!peer) return;
    if (verdict.identified) {
        peer->deviceId = verdict.deviceId;
        peer->name = verdict.name;
    }
    switch (verdict.kind) {
        case PairVerdict::Kind::reject:
            sendMessage(*peer, [&](auto& out) { protocol::encodePairReject(out, {verdict.reason, verdict.text}); });
            // A rejected phone that was waiting is still in awaitApproval here, so the close also
            // reports it to the pairing flow through peerGone().
            closePeerAfterSending(id, "pairing rejected: " + verdict.text);
            break;
        case PairVerdict::Kind::wait:
            peer->state = Peer::State::awaitApproval;
            // The approval timeout runs from this moment, not from connectedAt, so time spent on
            // the handshake doesn't shorten the user's time to decide.
            peer->approvalStartedAt = now();
            sendMessage(*peer, [](auto& out) { protocol::encodePairPending(out); });
            break;
        case PairVerdict::Kind::paired:
            // The key goes out before the listener limit is checked in authenticated(), so a phone
            // turned away by that limit has PairAccept ahead of the error.
            sendMessage(*peer, [&](auto& out) { protocol::encodePairAccept(out, {senderId(), verdict.key}); });
            authenticated(*peer, verdict.deviceId, false);
            break;
    }
}

// --- statistics -----------------------------------------------------------------------------------

void Peers::publishStats() {
    std::vector<ListenerInfo> listeners;
    std::string names;
    double rttMs = -1.0;
    bool anyReady = false;
    bool anyListening = false;
    for (const auto& [id, peer] : peers_) {
        if (peer->state != Peer::State::ready) continue;
        anyReady = true;
        const bool listening = engine_.isListening(id);
        // Frames written but not yet completed, as milliseconds of audio: 4,800 frames at 48,000
        // Hz are 100 ms.
        listeners.push_back({peer->name, listening, peer->rttMs,
                             static_cast<double>(peer->framesInFlight) * 1000.0 / config_.streamRate});
        if (!names.empty()) names += ", ";
        names += peer->name.empty() ? std::string("iPhone") : peer->name;
        if (listening) {
            anyListening = true;
            // Peers are visited in id order, so this is the oldest listening phone with a measured
            // round trip: -1, 12 and 30 give 12.
            if (rttMs < 0.0) rttMs = peer->rttMs;
        }
    }
    const bool active = net_->isActive();
    const auto epoch = engine_.epoch();

    board_.change([&](ServerStats& s) {
        // A failed state is kept whatever the connections do; the lists and figures below are
        // still updated.
        if (s.state != ServerState::failed) {
            s.state = anyListening ? ServerState::streaming
                      : anyReady   ? ServerState::connected
                      : active     ? ServerState::listening
                                   : ServerState::idle;
        }
        // Swapping hands over the new lists without copying, and the old ones are freed when this
        // function returns, after the change is done.
        s.listeners.swap(listeners);
        s.listenerNames.swap(names);
        s.rttMs = rttMs;
        s.epoch = epoch;
    });
}

// --- timeouts and pings -------------------------------------------------------------------------

TimePoint Peers::nextDeadline(TimePoint limit) const {
    const auto after = [](TimePoint from, double ms) {
        return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    };
    TimePoint next = limit;
    for (const auto& entry : peers_) {
        const Peer& peer = *entry.second;
        switch (peer.state) {
            case Peer::State::awaitApproval:
                next = std::min(next, after(peer.approvalStartedAt, config_.approvalTimeoutMs));
                break;
            case Peer::State::ready:
                next = std::min({next, after(peer.lastPingAt, config_.pingIntervalMs),
                                 after(peer.lastReceivedAt, config_.receiverTimeoutMs)});
                // Only the oldest write matters, since later ones can't become stale before it.
                if (!peer.inFlight.empty())
                    next = std::min(next, after(peer.inFlight.front().sentAt, config_.staleAfterMs));
                break;
            default: next = std::min(next, after(peer.connectedAt, config_.handshakeTimeoutMs)); break;
        }
    }
    return next;
}

void Peers::tick(TimePoint t) {
    // Closings are gathered and carried out after the loop, because closing erases from peers_ and
    // would invalidate the iteration.
    std::vector<std::pair<std::uint64_t, const char*>> closing;
    for (auto& [id, peerPtr] : peers_) {
        Peer& peer = *peerPtr;
        switch (peer.state) {
            case Peer::State::awaitApproval:
                if (millisBetween(peer.approvalStartedAt, t) > config_.approvalTimeoutMs)
                    closing.emplace_back(id, "approval timed out");
                break;
            case Peer::State::ready:
                if (millisBetween(peer.lastPingAt, t) >= config_.pingIntervalMs) {
                    // Set to the current time rather than advanced by one interval, so a tick
                    // arriving 3.5 seconds late sends one ping instead of catching up with three.
                    peer.lastPingAt = t;
                    sendMessage(peer, [&](auto& out) { protocol::encodePing(out, nanos(t)); });
                }
                // A silence of exactly the limit is still allowed; with 3,000 ms, closing starts
                // just beyond it.
                if (millisBetween(peer.lastReceivedAt, t) > config_.receiverTimeoutMs) {
                    closing.emplace_back(id, "receiver timed out");
                } else if (!peer.inFlight.empty() &&
                           millisBetween(peer.inFlight.front().sentAt, t) > config_.staleAfterMs) {
                    {
                        board_.change([](ServerStats& s) { ++s.staleDisconnects; });
                    }
                    closing.emplace_back(id, "stream stale (network backlog)");
                }
                break;
            // Covers the TLS handshake, the greeting and authentication under one limit counted
            // from connectedAt. Progress doesn't extend it: a handshake taking 9 of the default 10
            // seconds leaves 1 for the rest.
            default:
                if (millisBetween(peer.connectedAt, t) > config_.handshakeTimeoutMs)
                    closing.emplace_back(id, "handshake/authentication timed out");
                break;
        }
    }
    for (const auto& [id, reason] : closing) closePeer(id, reason);
}

}  // namespace tidewarden::server
