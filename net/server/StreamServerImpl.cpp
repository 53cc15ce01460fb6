// The composition of the stream server: its parts made and wired, start and stop, the
// statistics' share that is no part's own, and the tick that runs the parts in turn. Runs on the
// server's queue, except stats() and setHostOffline().

#include "net/server/StreamServerImpl.h"

#include "security/TlsContext.h"

#include <algorithm>
#include <utility>

namespace tidewarden::server {

StreamServerImpl::StreamServerImpl(audio::AudioRing& ring, ServerConfig cfg,
                                   const std::function<std::shared_ptr<Transport>(StreamServerImpl&)>& makeTransport)
    : config_(std::move(cfg)),
      store_(std::make_unique<security::PairingStore>(config_.storePath.empty() ? security::PairingStore::defaultPath()
                                                                                : config_.storePath)),
      peers_(config_, *store_, pairing_, engine_, board_, log_),
      pairing_(config_, *store_, peers_, board_, log_),
      engine_(ring, config_, peers_, board_, log_) {
    transport = makeTransport(*this);  // last: it may call back at once
    peers_.attach(*transport);
    engine_.attach(*transport);
}

StreamServerImpl::~StreamServerImpl() {
    if (transport) transport->shutdown();
}

const std::array<std::uint8_t, 16>& StreamServerImpl::senderId() const { return store_->identity().senderId; }

bool StreamServerImpl::startOnQueue() {
    if (net().isActive()) return true;
    std::string error;
    if (store_->loadOrCreate(&error)) tlsContext_ = security::TlsContext::server(store_->identity(), &error);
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

void StreamServerImpl::onListening(std::uint16_t port, bool advertised, const std::string& detail) {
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

void StreamServerImpl::teardown() {
    peers_.stopAll();
    net().stop();
    board_.change([](ServerStats& s) { s.state = ServerState::idle; });
}

ServerStats StreamServerImpl::stats() const { return board_.read(now()); }

void StreamServerImpl::markFailed() {
    board_.change([](ServerStats& s) { s.state = ServerState::failed; });
}

void StreamServerImpl::openPairingOnQueue() {
    // Before a successful start the identity is not loaded (and may be loading on another thread
    // through pairedDevices()): there is no link to show and no listener to pair with.
    if (!tlsContext_) return;
    pairing_.open();
}

void StreamServerImpl::forgetOnQueue(const protocol::DeviceId& deviceId) {
    pairing_.forget(deviceId);
    peers_.dismiss(deviceId);
}

// --- the tick ---------------------------------------------------------------------

void StreamServerImpl::tick() {
    const auto t = now();
    const bool listening = engine_.tick(t);
    pairing_.tick(t);
    peers_.tick(t);
    // Idle ticks are far apart: each one publishes.
    if (++ticks_ % 50 == 0 || !listening) peers_.publishStats();
    engine_.publishBacklog();
}

std::chrono::nanoseconds StreamServerImpl::untilNextTick(TimePoint t) const {
    TimePoint next = t + kIdleTickLimit;
    next = pairing_.nextDeadline(next);
    next = peers_.nextDeadline(next);
    // A timeout fires once its time has passed: wake just after it, never before.
    next += std::chrono::milliseconds(1);
    return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(next - t));
}

}  // namespace tidewarden::server
