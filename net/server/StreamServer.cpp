#include "net/server/StreamServer.h"

#include "base/PrintableText.h"

#include "net/protocol/ProtocolMessages.h"
#include "net/server/StreamServerImpl.h"
#include "security/Crypto.h"

#include <utility>

namespace tidewarden {

// --- facade -----------------------------------------------------------------------------------
// Every closure holds its own copy of impl, so the implementation outlives any queued work.

StreamServer::StreamServer(AudioRing& ring, ServerConfig config)
    : impl(makeStreamServerImpl(ring, std::move(config))) {}

StreamServer::~StreamServer() {
    stop();
    impl.reset();
}

bool StreamServer::start() {
    bool ok = false;
    auto self = impl;
    impl->net().runSync([self, &ok] { ok = self->startOnQueue(); });
    return ok;
}

void StreamServer::stop() {
    auto self = impl;
    impl->net().runSync([self] { self->teardown(); });
}

void StreamServer::openPairing() {
    auto self = impl;
    impl->net().post([self] { self->openPairingOnQueue(); });
}

void StreamServer::closePairing() {
    auto self = impl;
    impl->net().post([self] { self->closePairingOnQueue(); });
}

void StreamServer::answerPairing(std::uint64_t approvalId, bool accept) {
    auto self = impl;
    impl->net().post([self, approvalId, accept] { self->answerPairingOnQueue(approvalId, accept); });
}

void StreamServer::forgetDevice(const std::array<std::uint8_t, 16>& deviceId) {
    auto self = impl;
    impl->net().post([self, deviceId] { self->forgetOnQueue(deviceId); });
}

std::vector<security::PairedDevice> StreamServer::pairedDevices() const { return impl->store->devices(); }

void StreamServer::setHostOffline(bool offline) { impl->hostOffline.store(offline); }

ServerStats StreamServer::stats() const { return impl->stats(); }

void StreamServer::setLogHandler(std::function<void(const std::string&)> handler) {
    auto self = impl;
    impl->net().runSync([self, &handler] { self->logHandler.swap(handler); });
}

// --- free functions -----------------------------------------------------------------------------

std::uint16_t stablePortForName(const std::string& name) {
    if (name.empty()) return 51261;
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    return static_cast<std::uint16_t>(50000 + hash % 15000);
}

// --- implementation: start, stop and statistics ------------------------------------------------

StreamServer::Impl::Impl(AudioRing& ringRef, ServerConfig cfg,
                         const std::function<std::shared_ptr<server::Transport>(Impl&)>& makeTransport)
    : ring(ringRef),
      config(std::move(cfg)),
      store(std::make_unique<security::PairingStore>(
          config.storePath.empty() ? security::PairingStore::defaultPath() : config.storePath)) {
    const std::size_t frames = config.framesPerPacket;
    packet.resize(frames * AudioRing::kSlotFloats);
    stereoPacket.resize(frames * 2);
    scratch.reserve(packet.size() * sizeof(float) + 36);
    readBuffer.resize(1024 * AudioRing::kSlotFloats);
    resampled.reserve(static_cast<std::size_t>(config.streamRate) * AudioRing::kSlotFloats);
    // The rate the ring has when the server starts is where it starts; later changes come
    // through the ring's format (applySourceChanges).
    sourceRate = ring.sampleRate.load(std::memory_order_relaxed);
    if (!(sourceRate > 0.0)) sourceRate = kStreamRate;
    statsSnapshot.sourceRate = sourceRate;
    buildResampler();
    transport = makeTransport(*this);  // last: it may call back at once
}

StreamServer::Impl::~Impl() {
    if (transport) transport->shutdown();
}

const std::array<std::uint8_t, 16>& StreamServer::Impl::senderId() const { return store->identity().senderId; }

bool StreamServer::Impl::startOnQueue() {
    if (net().isActive()) return true;
    std::string error;
    if (store->loadOrCreate(&error)) tlsContext = tls::Context::server(store->identity(), &error);
    else tlsContext.reset();
    if (tlsContext) {
        publishPairedPhones();
        return net().start();
    }

    log("security setup failed: " + error);
    std::lock_guard lock(statsMutex);
    statsSnapshot.state = ServerState::failed;
    statsSnapshot.error = error;
    return false;
}

void StreamServer::Impl::onListening(std::uint16_t port, bool advertised, const std::string& detail) {
    // The port and the invitation that names it change in one step, so no snapshot pairs the new
    // port with a link that still carries the old one.
    auto invite = makeInvite(port);
    {
        std::lock_guard lock(statsMutex);
        statsSnapshot.port = port;
        statsSnapshot.advertised = advertised;
        statsSnapshot.state = ServerState::listening;
        statsSnapshot.invite = std::move(invite);
    }
    log("listening on port " + std::to_string(port) + " (TLS 1.3" + detail + ")");
}

void StreamServer::Impl::teardown() {
    std::vector<std::uint64_t> ids;
    ids.reserve(peers.size());
    for (const auto& entry : peers) ids.push_back(entry.first);
    for (const auto id : ids) {
        Peer* peer = find(id);
        if (!peer) continue;
        if (peer->state != Peer::State::tlsHandshake)
            sendMessage(*peer, [](auto& out) { protocol::encodeStop(out, {protocol::StopReason::ServerStopping}); });
        closePeerAfterSending(id, "server stopped");
    }
    net().stop();
    std::lock_guard lock(statsMutex);
    statsSnapshot.state = ServerState::idle;
}

void StreamServer::Impl::publishStats() {
    std::vector<ListenerInfo> listeners;
    std::vector<PendingApproval> pending;
    std::string names;
    double rttMs = -1.0;
    bool anyReady = false;
    bool anyListening = false;
    for (const auto& [id, peer] : peers) {
        if (peer->state == Peer::State::awaitApproval) {
            pending.push_back({peer->approvalId, peer->name.empty() ? std::string("A phone") : peer->name});
        } else if (peer->state == Peer::State::ready) {
            anyReady = true;
            listeners.push_back({peer->name, peer->listening, peer->rttMs,
                                 static_cast<double>(peer->framesInFlight) * 1000.0 / config.streamRate});
            if (!names.empty()) names += ", ";
            names += peer->name.empty() ? std::string("iPhone") : peer->name;
            if (peer->listening) {
                anyListening = true;
                if (rttMs < 0.0) rttMs = peer->rttMs;
            }
        }
    }
    const bool active = net().isActive();

    std::lock_guard lock(statsMutex);
    auto& s = statsSnapshot;
    if (s.state != ServerState::failed) {
        s.state = anyListening ? ServerState::streaming
                  : anyReady   ? ServerState::connected
                  : active     ? ServerState::listening
                               : ServerState::idle;
    }
    s.listeners.swap(listeners);
    s.pending.swap(pending);
    s.listenerNames.swap(names);
    s.rttMs = rttMs;
    s.epoch = epoch;
}

ServerStats StreamServer::Impl::stats() const {
    std::lock_guard lock(statsMutex);
    ServerStats copy = statsSnapshot;
    if (copy.invite.open) {
        const double left = std::chrono::duration<double>(statsPairingExpiry - now()).count();
        copy.invite.secondsLeft = left > 0.0 ? left : 0.0;
    }
    return copy;
}

void StreamServer::Impl::markFailed() {
    std::lock_guard lock(statsMutex);
    statsSnapshot.state = ServerState::failed;
}

// Log lines carry what phones sent (their names, their texts): escaped here, in one place, so no
// line can hold a terminal escape or a line break of a phone's making.
void StreamServer::Impl::log(const std::string& line) {
    if (logHandler) logHandler(printableText(line));
}

}  // namespace tidewarden
