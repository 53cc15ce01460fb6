#include "net/server/StreamServer.h"

#include "net/server/StreamServerImpl.h"
#include "security/TlsContext.h"

#include <algorithm>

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

std::vector<security::PairedDevice> StreamServer::pairedDevices() const { return impl->pairedDevices(); }

void StreamServer::setHostOffline(bool offline) { impl->setHostOffline(offline); }

ServerStats StreamServer::stats() const { return impl->stats(); }

void StreamServer::setLogHandler(std::function<void(const std::string&)> handler) {
    auto self = impl;
    impl->net().runSync([self, &handler] { self->swapLogHandler(handler); });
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

// --- implementation: the composition, start, stop and statistics --------------------------------

StreamServer::Impl::Impl(AudioRing& ring, ServerConfig cfg,
                         const std::function<std::shared_ptr<server::Transport>(Impl&)>& makeTransport)
    : config_(std::move(cfg)),
      store_(std::make_unique<security::PairingStore>(
          config_.storePath.empty() ? security::PairingStore::defaultPath() : config_.storePath)),
      peers_(config_, *store_, pairing_, engine_, board_, log_),
      pairing_(config_, *store_, peers_, board_, log_),
      engine_(ring, config_, peers_, board_, log_) {
    transport = makeTransport(*this);  // last: it may call back at once
    peers_.attach(*transport);
    engine_.attach(*transport);
}

StreamServer::Impl::~Impl() {
    if (transport) transport->shutdown();
}

const std::array<std::uint8_t, 16>& StreamServer::Impl::senderId() const { return store_->identity().senderId; }

bool StreamServer::Impl::startOnQueue() {
    if (net().isActive()) return true;
    std::string error;
    if (store_->loadOrCreate(&error)) tlsContext_ = tls::Context::server(store_->identity(), &error);
    else tlsContext_.reset();
    peers_.useTls(tlsContext_);
    if (tlsContext_) {
        pairing_.publishPairedPhones();
        return net().start();
    }

    log("security setup failed: " + error);
    board_.change([&](ServerStats& s) {
        s.state = ServerState::failed;
        s.error = error;
    });
    return false;
}

void StreamServer::Impl::onListening(std::uint16_t port, bool advertised, const std::string& detail) {
    // The port and the invitation that names it change in one step, so no snapshot pairs the new
    // port with a link that still carries the old one.
    auto invite = pairing_.listeningOn(port);
    board_.change([&](ServerStats& s) {
        s.port = port;
        s.advertised = advertised;
        s.state = ServerState::listening;
        s.invite = std::move(invite);
    });
    log("listening on port " + std::to_string(port) + " (TLS 1.3" + detail + ")");
}

void StreamServer::Impl::teardown() {
    peers_.stopAll();
    net().stop();
    board_.change([](ServerStats& s) { s.state = ServerState::idle; });
}

ServerStats StreamServer::Impl::stats() const { return board_.read(now()); }

void StreamServer::Impl::markFailed() {
    board_.change([](ServerStats& s) { s.state = ServerState::failed; });
}

void StreamServer::Impl::openPairingOnQueue() {
    // Before a successful start the identity is not loaded (and may be loading on another thread
    // through pairedDevices()): there is no link to show and no listener to pair with.
    if (!tlsContext_) return;
    pairing_.open();
}

void StreamServer::Impl::forgetOnQueue(const protocol::DeviceId& deviceId) {
    pairing_.forget(deviceId);
    peers_.dismiss(deviceId);
}

// --- implementation: the tick ---------------------------------------------------------------------

void StreamServer::Impl::tick() {
    const auto t = now();
    const bool listening = engine_.tick(t);
    pairing_.tick(t);
    peers_.tick(t);
    // Idle ticks are far apart: each one publishes.
    if (++ticks_ % 50 == 0 || !listening) peers_.publishStats();
    engine_.publishBacklog();
}

std::chrono::nanoseconds StreamServer::Impl::untilNextTick(TimePoint t) const {
    TimePoint next = t + kIdleTickLimit;
    next = pairing_.nextDeadline(next);
    next = peers_.nextDeadline(next);
    // A timeout fires once its time has passed: wake just after it, never before.
    next += std::chrono::milliseconds(1);
    return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(next - t));
}

}  // namespace tidewarden
