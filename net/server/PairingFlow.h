#pragma once

// Pairing a new phone: the pairing window, its invitation (QR link and six-digit code), pair
// requests by token or by code, wrong-code attempts, the phones waiting for the user's approval,
// and the pairing store's writes. It publishes the approval card (the invitation and the waiting
// phones) as one snapshot, and acts on connections only through PeerLink. Queue only.
//
// The token and the code are secrets of the moment: each works once, both are replaced when
// pairing closes, and neither is ever logged.

#include "net/protocol/ProtocolMessages.h"
#include "net/server/PeerLink.h"
#include "net/server/ServerConfig.h"
#include "net/server/ServerStats.h"
#include "net/server/ServerTime.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace tidewarden::security {
class PairingStore;
}

namespace tidewarden::server {

class ServerLog;
class StatsBoard;

class PairingFlow {
public:
    PairingFlow(const ServerConfig& config, security::PairingStore& store, PeerLink& peers, StatsBoard& board,
                const ServerLog& log);
    PairingFlow(const PairingFlow&) = delete;
    PairingFlow& operator=(const PairingFlow&) = delete;

    // Opens (or renews) the window with a fresh token and code.
    void open();
    void close();
    // The user's answer for the phone waiting under `approvalId` (ignored when it waits no more).
    void answer(std::uint64_t approvalId, bool accept);
    // Removes the device from the pairing store (its connections are the peers' to close).
    void forget(const protocol::DeviceId& deviceId);
    // Reads the pairing store into the statistics' list of paired phones (the queue's own read,
    // so the screen never waits for the file).
    void publishPairedPhones();
    // The listener is on `port` now: the invitation that names it, for publishing with the port.
    const PairingInvite& listeningOn(std::uint16_t port);
    // A pair request of `peer` (greeted, not authenticated).
    PairVerdict onPairRequest(const Peer& peer, const protocol::PairRequest& request);
    // The connection `id` is gone: a phone waiting on it waits no more.
    void peerGone(std::uint64_t id);
    // The pairing half of the tick: the window closes when it ends.
    void tick(TimePoint now);
    // The window's end when sooner than `limit` and pairing is open; else `limit`.
    TimePoint nextDeadline(TimePoint limit) const;
    // The approval id the next waiting phone gets (ids count from 1).
    std::uint64_t nextApprovalId() const { return nextApprovalId_; }

private:
    struct Waiting {
        std::uint64_t approvalId = 0;
        std::string name;
        protocol::DeviceId deviceId{};
    };

    TimePoint now() const { return nowOf(config_); }
    void log(const std::string& line) const;
    void rebuildInvite();
    // The invitation and the waiting phones, as one snapshot.
    void publishCard();
    // Stores the new phone; the verdict that accepts it, or rejects it when the store fails.
    PairVerdict complete(const protocol::DeviceId& deviceId, const std::string& name);
    static PairVerdict reject(protocol::PairRejectReason reason, std::string text);

    const ServerConfig& config_;
    security::PairingStore& store_;
    PeerLink& peers_;
    StatsBoard& board_;
    const ServerLog& log_;

    bool open_ = false;
    TimePoint expiry_{};
    std::array<std::uint8_t, 16> token_{};
    std::string code_;
    std::int32_t wrongCodes_ = 0;
    std::uint64_t nextApprovalId_ = 1;
    std::uint16_t port_ = 0;
    PairingInvite invite_;                      // as last built (open, close, a secret used up, the port)
    std::map<std::uint64_t, Waiting> waiting_;  // by connection id, the order the card lists them in
};

}  // namespace tidewarden::server
