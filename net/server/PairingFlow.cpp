// Pairing a new phone: the invitation (QR link and six-digit code), pair requests by token or by
// code, the user's approval, rejections, and forgetting a device. Runs on the server's queue.
//
// The token and the code are secrets of the moment: each works once, both are replaced when
// pairing closes, and neither is ever logged.

#include "base/LocalAddress.h"
#include "base/PrintableText.h"
#include "net/protocol/PairingLink.h"
#include "net/protocol/ProtocolMessages.h"
#include "net/server/StreamServerImpl.h"
#include "security/Crypto.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tidewarden {

namespace {

using protocol::PairRejectReason;

constexpr std::int32_t maxWrongCodes = 5;

std::string sixDigitCode() {
    std::uint8_t bytes[4];
    security::randomBytes(bytes, sizeof bytes);
    const std::uint32_t v = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                            std::uint32_t{bytes[3]} << 24;
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v % 1000000u));
    return text;
}

void newToken(std::array<std::uint8_t, 16>& token) { security::randomBytes(token.data(), token.size()); }

}  // namespace

void StreamServer::Impl::openPairingOnQueue() {
    // Before a successful start the identity is not loaded (and may be loading on another thread
    // through pairedDevices()): there is no link to show and no listener to pair with.
    if (!tlsContext) return;
    publishPairedPhones();  // other instances share the store: the list is read fresh for the panel
    pairingOpen = true;
    pairingExpiry = now() + std::chrono::milliseconds(std::llround(config.pairingWindowSeconds * 1000.0));
    {
        std::lock_guard lock(statsMutex);
        statsPairingExpiry = pairingExpiry;
    }
    newToken(pairingToken);
    pairingCode = sixDigitCode();
    wrongCodes = 0;
    log("pairing open");
    publishPairing();
}

void StreamServer::Impl::closePairingOnQueue() {
    if (!pairingOpen) return;
    pairingOpen = false;
    newToken(pairingToken);  // an old QR code can never match again
    pairingCode.clear();
    log("pairing closed");
    publishPairing();
}

void StreamServer::Impl::publishPairing() {
    std::uint16_t port = 0;
    {
        std::lock_guard lock(statsMutex);
        port = statsSnapshot.port;
    }
    auto invite = makeInvite(port);
    std::lock_guard lock(statsMutex);
    statsSnapshot.invite = std::move(invite);
}

PairingInvite StreamServer::Impl::makeInvite(std::uint16_t port) const {
    PairingInvite invite;
    const auto& identity = store->identity();
    invite.sas = security::sasCode(identity.fingerprint);
    invite.open = pairingOpen;
    if (pairingOpen) {
        invite.uri = server::pairingLink(identity.senderId, identity.fingerprint, pairingToken, localIPv4(), port,
                                         config.name);
        invite.code = pairingCode;
    }
    return invite;
}

void StreamServer::Impl::onPairRequest(Peer& peer, const protocol::PairRequest& request) {
    const auto t = now();
    if (!pairingOpen) {
        rejectPairing(peer, PairRejectReason::NotOpen, "Pairing isn't open on the computer.");
        return;
    }
    if (pairingExpiry < t) {
        closePairingOnQueue();
        rejectPairing(peer, PairRejectReason::Expired, "The pairing code expired. Open pairing again.");
        return;
    }
    const auto takeIdentity = [&] {
        peer.deviceId = request.deviceId;
        if (!request.name.empty()) peer.name = request.name;
    };
    const auto* secret = reinterpret_cast<const std::uint8_t*>(request.secret.data());

    if (request.method == protocol::PairMethod::QrToken) {
        if (request.secret.size() != pairingToken.size() ||
            !security::constantTimeEqual(secret, pairingToken.data(), pairingToken.size())) {
            rejectPairing(peer, PairRejectReason::Invalid, "That QR code is no longer valid.");
            return;
        }
        newToken(pairingToken);  // the QR code on screen changes: it works once
        publishPairing();
        takeIdentity();
        completePairing(peer);
        return;
    }

    if (wrongCodes >= maxWrongCodes) {
        closePairingOnQueue();
        rejectPairing(peer, PairRejectReason::TooManyAttempts, "Too many wrong codes. Open pairing again.");
        return;
    }
    if (request.secret.size() != pairingCode.size() ||
        !security::constantTimeEqual(secret, reinterpret_cast<const std::uint8_t*>(pairingCode.data()),
                                     pairingCode.size())) {
        ++wrongCodes;
        rejectPairing(peer, PairRejectReason::Invalid, "Wrong code.");
        return;
    }
    pairingCode = sixDigitCode();  // each code works once
    takeIdentity();
    peer.state = Peer::State::awaitApproval;
    peer.approvalId = nextApprovalId++;
    peer.approvalStartedAt = t;
    sendMessage(peer, [](auto& out) { protocol::encodePairPending(out); });
    log(std::string("pairing request from ").append(quotedName(peer.name)).append(" waiting for approval"));
    publishPairing();
    publishStats();
}

void StreamServer::Impl::rejectPairing(Peer& peer, protocol::PairRejectReason reason, const std::string& text) {
    sendMessage(peer, [&](auto& out) { protocol::encodePairReject(out, {reason, text}); });
    closePeer(peer.id, "pairing rejected: " + text);
}

void StreamServer::Impl::answerPairingOnQueue(std::uint64_t approvalId, bool accept) {
    Peer* waiting = nullptr;
    for (auto& entry : peers)
        if (entry.second->state == Peer::State::awaitApproval && entry.second->approvalId == approvalId)
            waiting = entry.second.get();
    if (!waiting) return;  // timed out, gone, or answered already
    if (accept) completePairing(*waiting);
    else rejectPairing(*waiting, PairRejectReason::Declined, "Declined on the computer.");
    publishStats();
}

void StreamServer::Impl::completePairing(Peer& peer) {
    security::PairedDevice device;
    device.id = peer.deviceId;
    device.name = peer.name;
    security::randomBytes(device.key.data(), device.key.size());
    device.pairedAt = static_cast<std::int64_t>(std::time(nullptr));

    std::string error;
    if (!store->add(device, &error)) {
        log("saving pairing failed: " + error);
        rejectPairing(peer, PairRejectReason::Invalid, "The computer couldn't save the pairing.");
        return;
    }
    sendMessage(peer, [&](auto& out) { protocol::encodePairAccept(out, {senderId(), device.key}); });
    log(std::string("paired ").append(quotedName(peer.name)));
    publishPairedPhones();
    {
        std::lock_guard lock(statsMutex);
        ++statsSnapshot.pairingsCompleted;
        statsSnapshot.lastPairedName = peer.name;
    }
    const auto deviceId = peer.deviceId;
    authenticated(peer, deviceId, false);
}

void StreamServer::Impl::forgetOnQueue(const DeviceId& deviceId) {
    std::string ignored;
    store->remove(deviceId, &ignored);
    publishPairedPhones();
    std::vector<std::uint64_t> ids;
    for (const auto& [id, peer] : peers)
        if (peer->trusted && peer->deviceId == deviceId) ids.push_back(id);
    for (const auto id : ids) {
        Peer* peer = find(id);
        if (!peer) continue;
        sendError(*peer, protocol::ErrorCode::NotPaired, "This computer forgot this phone.");
        closePeer(id, "pairing removed");
    }
}

void StreamServer::Impl::publishPairedPhones() {
    std::vector<PairedPhoneInfo> phones;
    for (const auto& device : store->devices()) phones.push_back({device.id, device.name, device.pairedAt});
    std::lock_guard lock(statsMutex);
    statsSnapshot.pairedPhones = std::move(phones);
}

}  // namespace tidewarden
