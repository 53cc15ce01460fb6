/*
 * Forwards public calls to a shared implementation whose state belongs to one serial queue. Calls
 * that need a result or a finished effect block in runSync; the pairing commands are posted and
 * return at once. The paired list, the offline flag and the statistics bypass the queue.
 */
#include "net/server/StreamServer.h"

#include "net/server/StreamServerImpl.h"

#include <utility>

namespace tidewarden::server {

// --- facade -----------------------------------------------------------------------------------
// Every closure holds its own copy of impl, so the implementation outlives any queued work.

StreamServer::StreamServer(audio::AudioRing& ring, ServerConfig config)
    : impl(makeStreamServerImpl(ring, std::move(config))) {}

StreamServer::~StreamServer() {
    // Queued closures may keep impl alive past the reset, so the teardown is done explicitly
    // first.
    stop();
    impl.reset();
}

bool StreamServer::start() {
    bool ok = false;
    auto self = impl;
    // Capturing ok by reference works only because runSync returns after the closure has finished.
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
    // The id is copied, since the caller's array may be gone when this runs.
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
    // The formula below would agree: 2166136261 mod 15000 is 1261.
    if (name.empty()) return 51261;
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        // Without the cast, a signed char above 127 would sign-extend and change the hash between
        // platforms.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 16777619u;
    }
    // Stays within 50000 to 64999; "a" hashes to 3826002220, remainder 12220, port 62220.
    return static_cast<std::uint16_t>(50000 + hash % 15000);
}

}  // namespace tidewarden::server
