// Pairing a new phone: the invitation (QR link and six-digit code), pair requests by token or by
// code, the user's approval, rejections, and forgetting a device. Runs on the server's queue.

#include "net/server/PairingFlow.h"

#include "base/LocalAddress.h"
#include "base/PrintableText.h"
#include "net/protocol/PairingLink.h"
#include "net/server/ServerLog.h"
#include "net/server/StatsBoard.h"
#include "security/Crypto.h"
#include "security/PairingStore.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

namespace tidewarden::server {

namespace {

using protocol::PairRejectReason;

constexpr std::int32_t maxWrongCodes = 5;

// Builds a number from four random bytes and keeps its last six decimal digits. The zero padding
// matters because the code is compared as text of a fixed length: 4000000042 leaves 42, which
// becomes "000042".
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

PairingFlow::PairingFlow(const ServerConfig& config, security::PairingStore& store, PeerLink& peers, StatsBoard& board,
                         const ServerLog& log)
    : config_(config), store_(store), peers_(peers), board_(board), log_(log) {}

void PairingFlow::log(const std::string& line) const { log_.write(line); }

void PairingFlow::open() {
    publishPairedPhones();  // other instances share the store: the list is read fresh for the panel
    open_ = true;
    // The window is rounded to whole milliseconds, so 90.5 seconds become 90500 ms. Calling open()
    // while the window is open restarts it from now, and the earlier token and code stop matching.
    expiry_ = now() + std::chrono::milliseconds(std::llround(config_.pairingWindowSeconds * 1000.0));
    board_.setPairingExpiry(expiry_);
    newToken(token_);
    code_ = sixDigitCode();
    // The count of wrong codes covers a whole window: only open() clears it, while a code that
    // matches replaces code_ and leaves the count as it is.
    wrongCodes_ = 0;
    log("pairing open");
    rebuildInvite();
    publishCard();
}

void PairingFlow::close() {
    if (!open_) return;
    // Phones already in waiting_ are left there. They gave a correct code while the window was
    // open, and answer() doesn't look at open_, so the user can still accept them afterwards.
    open_ = false;
    newToken(token_);  // an old QR code can never match again
    code_.clear();
    log("pairing closed");
    rebuildInvite();
    publishCard();
}

void PairingFlow::tick(TimePoint t) {
    // The comparison is strict, as in onPairRequest(): at exactly expiry_ the window still counts
    // as open.
    if (open_ && expiry_ < t) close();
}

TimePoint PairingFlow::nextDeadline(TimePoint limit) const { return open_ ? std::min(limit, expiry_) : limit; }

// Rebuilds without publishing, because the caller publishes the invitation together with the port.
// The reference is to invite_ itself, so a later rebuild changes what it shows; copy it to keep
// this state.
const PairingInvite& PairingFlow::listeningOn(std::uint16_t port) {
    port_ = port;
    rebuildInvite();
    return invite_;
}

// Refreshes invite_ from the current token, code and port, without touching the board. A caller
// that changes one of these must rebuild before publishCard(), which copies invite_ as it stands.
void PairingFlow::rebuildInvite() {
    PairingInvite invite;
    const auto& identity = store_.identity();
    invite.sas = security::sasCode(identity.fingerprint);
    invite.open = open_;
    // While pairing is closed, only the sas code is filled in; the link and the six-digit code
    // keep their defaults, so the card has no secret to show.
    if (open_) {
        invite.uri = protocol::pairingLink(identity.senderId, identity.fingerprint, token_, base::localIPv4(), port_,
                                           config_.name);
        invite.code = code_;
    }
    invite_ = std::move(invite);
}

void PairingFlow::publishCard() {
    // Both parts are prepared before board_.change(), so the callback only moves finished data.
    // The invitation is copied because invite_ is needed again when just the waiting list changes.
    auto invite = invite_;
    std::vector<PendingApproval> pending;
    pending.reserve(waiting_.size());
    for (const auto& [id, phone] : waiting_)
        pending.push_back({phone.approvalId, phone.name.empty() ? std::string("A phone") : phone.name});
    board_.change([&](ServerStats& s) {
        s.invite = std::move(invite);
        s.pending.swap(pending);
    });
}

PairVerdict PairingFlow::reject(PairRejectReason reason, std::string text) {
    PairVerdict verdict;
    verdict.kind = PairVerdict::Kind::reject;
    verdict.reason = reason;
    verdict.text = std::move(text);
    return verdict;
}

PairVerdict PairingFlow::onPairRequest(const Peer& peer, const protocol::PairRequest& request) {
    const auto t = now();
    if (!open_) return reject(PairRejectReason::NotOpen, "Pairing isn't open on the computer.");
    // Checked here as well as in tick(), since a request can arrive after the window's end but
    // before the next tick.
    if (expiry_ < t) {
        close();
        return reject(PairRejectReason::Expired, "The pairing code expired. Open pairing again.");
    }
    // The identity the phone asks with; it takes it only once a secret matched.
    const std::string name = request.name.empty() ? peer.name : request.name;
    const auto* secret = reinterpret_cast<const std::uint8_t*>(request.secret.data());

    if (request.method == protocol::PairMethod::QrToken) {
        // The length is compared first because constantTimeEqual() reads token_.size() bytes from
        // the secret, and a shorter one would be read past its end. The comparison's duration
        // doesn't reveal how many bytes matched.
        if (request.secret.size() != token_.size() ||
            !security::constantTimeEqual(secret, token_.data(), token_.size()))
            return reject(PairRejectReason::Invalid, "That QR code is no longer valid.");
        // The token is replaced before complete() runs, so it is used up even when the store then
        // fails to save the phone. A phone that shows the token skips waiting_ and needs no
        // approval.
        newToken(token_);  // the QR code on screen changes: it works once
        rebuildInvite();
        publishCard();
        return complete(request.deviceId, name);
    }

    // Tested before the code is compared: five wrong codes each get "Wrong code.", and the next
    // request by code closes the window even if its code is right. Requests by token aren't
    // counted.
    if (wrongCodes_ >= maxWrongCodes) {
        close();
        return reject(PairRejectReason::TooManyAttempts, "Too many wrong codes. Open pairing again.");
    }
    if (request.secret.size() != code_.size() ||
        !security::constantTimeEqual(secret, reinterpret_cast<const std::uint8_t*>(code_.data()), code_.size())) {
        ++wrongCodes_;
        return reject(PairRejectReason::Invalid, "Wrong code.");
    }
    code_ = sixDigitCode();  // each code works once
    const auto approvalId = nextApprovalId_++;
    // Keyed by connection, so one connection has at most one entry. The approval id is separate
    // and never reused by this object, so a late answer can't hit a different phone.
    waiting_[peer.id] = {approvalId, name, request.deviceId};
    log(std::string("pairing request from ").append(base::quotedName(name)).append(" waiting for approval"));
    rebuildInvite();
    publishCard();  // the new code and the waiting phone, in one snapshot

    PairVerdict verdict;
    verdict.kind = PairVerdict::Kind::wait;
    verdict.identified = true;
    verdict.deviceId = request.deviceId;
    verdict.name = name;
    return verdict;
}

void PairingFlow::answer(std::uint64_t approvalId, bool accept) {
    // The map is keyed by connection id while the user's answer carries an approval id, hence the
    // linear search.
    auto it = waiting_.begin();
    while (it != waiting_.end() && it->second.approvalId != approvalId) ++it;
    if (it == waiting_.end()) return;  // timed out, gone, or answered already
    // The id and the entry are taken out before erase() invalidates the iterator. With the entry
    // gone first, publishCard() no longer lists the phone, and a peerGone() for this connection
    // finds nothing to remove.
    const auto id = it->first;
    const Waiting phone = std::move(it->second);
    waiting_.erase(it);
    // Off the card and among the listeners (or gone, when declined) in one snapshot.
    const StatsBoard::Hold held(board_);
    publishCard();
    // complete() saves the phone before settle() is called, so the connection learns of an
    // acceptance only after the store has succeeded; a failed save reaches it as a rejection.
    peers_.settle(id, accept ? complete(phone.deviceId, phone.name)
                             : reject(PairRejectReason::Declined, "Declined on the computer."));
}

PairVerdict PairingFlow::complete(const protocol::DeviceId& deviceId, const std::string& name) {
    security::PairedDevice device;
    device.id = deviceId;
    device.name = name;
    // Each pairing gets a new random key. It goes into the store here and to the caller in the
    // verdict below, and both must be the same for the phone to authenticate later.
    security::randomBytes(device.key.data(), device.key.size());
    device.pairedAt = static_cast<std::int64_t>(std::time(nullptr));

    std::string error;
    if (!store_.add(device, &error)) {
        log("saving pairing failed: " + error);
        auto verdict = reject(PairRejectReason::Invalid, "The computer couldn't save the pairing.");
        // Unlike the other rejections, this one carries the phone's identity, because its secret
        // had already matched. No key is handed out.
        verdict.identified = true;
        verdict.deviceId = deviceId;
        verdict.name = name;
        return verdict;
    }
    log(std::string("paired ").append(base::quotedName(name)));
    publishPairedPhones();
    board_.change([&](ServerStats& s) {
        ++s.pairingsCompleted;
        s.lastPairedName = name;
    });
    PairVerdict verdict;
    verdict.kind = PairVerdict::Kind::paired;
    verdict.identified = true;
    verdict.deviceId = deviceId;
    verdict.name = name;
    verdict.key = device.key;
    return verdict;
}

void PairingFlow::peerGone(std::uint64_t id) {
    // Called for any connection that ends; the card is published again only if that connection had
    // a phone waiting.
    if (waiting_.erase(id) > 0) publishCard();
}

void PairingFlow::forget(const protocol::DeviceId& deviceId) {
    std::string ignored;
    // The outcome isn't examined. The list published next is read from the store, so it shows what
    // the store holds whether or not the removal worked.
    store_.remove(deviceId, &ignored);
    publishPairedPhones();
}

void PairingFlow::publishPairedPhones() {
    std::vector<PairedPhoneInfo> phones;
    // The store is read before board_.change() is entered, so the callback has only a move to do.
    for (const auto& device : store_.devices()) phones.push_back({device.id, device.name, device.pairedAt});
    board_.change([&](ServerStats& s) { s.pairedPhones = std::move(phones); });
}

}  // namespace tidewarden::server
