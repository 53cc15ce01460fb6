// Pairing a new phone: the invitation, pair requests, approval and forgetting a device.
// Runs on the server's queue.
//
// Only the parts that the rest of the server already relies on live here so far: the published
// invitation carries the verification code, and a pair request is answered as "not open".
// Opening pairing (token, six-digit code, link) and approving requests come with the pairing flow.

#include "net/ProtocolMessages.h"
#include "net/StreamServerImpl.h"
#include "security/Crypto.h"

namespace tidewarden {

void StreamServer::Impl::openPairingOnQueue() {}

void StreamServer::Impl::closePairingOnQueue() {}

void StreamServer::Impl::answerPairingOnQueue(std::uint64_t, bool) {}

void StreamServer::Impl::forgetOnQueue(const DeviceId&) {}

void StreamServer::Impl::publishPairing() {
    PairingInvite invite;
    invite.sas = security::sasCode(store->identity().fingerprint);
    std::lock_guard lock(statsMutex);
    statsSnapshot.invite = std::move(invite);
}

void StreamServer::Impl::onPairRequest(Peer& peer, const protocol::PairRequest&) {
    rejectPairing(peer, protocol::PairRejectReason::NotOpen, "Pairing isn't open on the computer.");
}

void StreamServer::Impl::rejectPairing(Peer& peer, protocol::PairRejectReason reason, const std::string& text) {
    sendMessage(peer, [&](auto& out) { protocol::encodePairReject(out, {reason, text}); });
    closePeer(peer.id, "pairing rejected: " + text);
}

void StreamServer::Impl::completePairing(Peer&) {}

}  // namespace tidewarden
