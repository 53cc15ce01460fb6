#pragma once

// The server behind the StreamServer facade: peers, authentication, pairing, streaming and
// statistics. The network and the serial queue come from the platform transport it owns
// (ServerTransport.h; StreamServer_linux.cpp on Linux).
//
// Threads: every member runs on the server's serial queue, except stats(), the atomics
// hostOffline, and whatever is guarded by statsMutex.

#include "audio/AudioRing.h"
#include "audio/MultichannelResampler.h"
#include "audio/StreamRate.h"
#include "net/protocol/ProtocolAudio.h"
#include "net/server/Peer.h"
#include "net/server/ServerTransport.h"
#include "net/server/StreamServer.h"
#include "net/server/WriteClock.h"
#include "security/PairingStore.h"
#include "security/TlsSession.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tidewarden {

namespace protocol {
struct Message;
struct PairRequest;
enum class ErrorCode : std::uint16_t;
enum class PairRejectReason : std::uint16_t;
}  // namespace protocol

class StreamServer::Impl {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Peer = server::Peer;
    using InFlight = server::InFlight;
    using DeviceId = std::array<std::uint8_t, 16>;

    // Most peers that have not authenticated yet, at once.
    static constexpr std::size_t maxUnauthenticated = 4;

    // The transport comes from `makeTransport`, made once the server exists (it calls the server
    // back); the server owns it from then on.
    Impl(AudioRing& ring, ServerConfig config,
         const std::function<std::shared_ptr<server::Transport>(Impl&)>& makeTransport);
    // Ends the transport (which runs teardown() on the queue first) while every member is still
    // here for its last callbacks.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The network and the serial queue (see ServerTransport.h).
    server::Transport& net() const { return *transport; }

    // --- start, stop and statistics (StreamServer.cpp) -------------------------------------------
    bool startOnQueue();
    void teardown();
    void onListening(std::uint16_t port, bool advertised, const std::string& detail);
    void publishStats();
    ServerStats stats() const;  // any thread
    void markFailed();
    void log(const std::string& line);

    // --- peers and authentication (PeerConnections.cpp) -------------------------------------------
    // A new connection: a TLS session on tlsContext, or `channel` when one is given (a session that
    // is already established). 0 when the limits refuse it.
    std::uint64_t acceptPeer(std::unique_ptr<server::PeerChannel> channel = nullptr);
    void onReceived(std::uint64_t id, const std::uint8_t* data, std::size_t length);
    void onWriteDone(std::uint64_t id);
    Peer* find(std::uint64_t id);
    std::size_t countUnauthenticated() const;
    void handleMessages(std::uint64_t id);
    void flushTls(Peer& peer, std::size_t frames);
    void sendPlain(Peer& peer, const std::vector<std::uint8_t>& bytes, std::size_t frames);
    void sendError(Peer& peer, protocol::ErrorCode code, const std::string& message);
    void onHello(Peer& peer, const protocol::Message& message);
    void onAuthOrPair(Peer& peer, const protocol::Message& message);
    void authenticated(Peer& peer, const DeviceId& deviceId, bool sendAuthOk);
    void closePeer(std::uint64_t id, const std::string& reason);
    void closePeerAfterSending(std::uint64_t id, const std::string& reason);
    void closePeerVia(std::uint64_t id, const std::string& reason, bool afterSending);
    // The peer half of the tick: approval, handshake and receiver timeouts, stale writes, pings.
    void tickPeers(TimePoint now);
    // The earliest moment tickPeers has something to do (a ping, a timeout); `limit` when none is
    // sooner.
    TimePoint nextPeerDeadline(TimePoint limit) const;

    // --- pairing flow (PairingFlow.cpp) ---------------------------------------------------------
    void openPairingOnQueue();
    void closePairingOnQueue();
    void answerPairingOnQueue(std::uint64_t approvalId, bool accept);
    void forgetOnQueue(const DeviceId& deviceId);
    // Reads the pairing store into the statistics' list of paired phones (the queue's own read,
    // so the screen never waits for the file).
    void publishPairedPhones();
    // The invitation as it stands, for a listener on `port`.
    PairingInvite makeInvite(std::uint16_t port) const;
    void publishPairing();
    void onPairRequest(Peer& peer, const protocol::PairRequest& request);
    void rejectPairing(Peer& peer, protocol::PairRejectReason reason, const std::string& text);
    void completePairing(Peer& peer);

    // --- streaming engine (StreamingEngine.cpp) ----------------------------------------------------
    // Called by the transport: once per packet while a phone listens (untilNextPacket), else when
    // untilNextTick says.
    void tick();
    bool anyListening() const;
    // How long the transport may sleep after a tick while no phone listens: until the next ping,
    // timeout or pairing expiry, at most kIdleTickLimit, so the ring is still drained and a
    // change of rate or layout still reaches the statistics in time. New connections and queued
    // operations wake the queue by themselves.
    std::chrono::nanoseconds untilNextTick(TimePoint now) const;
    static constexpr std::chrono::milliseconds kIdleTickLimit{250};
    // How long the transport may sleep after a tick while phones listen: until the producer is
    // due to have written the next packet's last frame (the write clock's estimate); a producer
    // behind its timeline is looked at every 5 ms. The transport wakes earlier when untilNextTick
    // says (a ping, a timeout). `realNow` is the transport's steady clock, the one the
    // producer's writes are timed on.
    std::chrono::nanoseconds untilNextPacket(Clock::time_point realNow);
    // Takes up a rate or layout the producer changed since the last tick: one new epoch for both.
    void applySourceChanges();
    // The resampler for the source rate and channel count now in force (the queue's only builder).
    void buildResampler();
    void onReady(Peer& peer, const protocol::Message& message);
    // Reads the ring, resamples, cuts packets and sends them to every listening phone; Status.
    void streamAvailable(TimePoint now);
    void sendStreamFormat(Peer& peer);
    // 0 float with all channels, 1 Int24 with all channels, 2 float stereo fold-down.
    int variantFor(const Peer& peer) const;
    void beginEpoch();
    void resetStream();
    // One packet (the next framesPerPacket frames of `resampled`) to every listening phone.
    void sendPacket(TimePoint now);

    // --- time ---------------------------------------------------------------------------------
    TimePoint now() const { return config.clock ? config.clock() : Clock::now(); }
    static std::uint64_t nanos(TimePoint t) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    }
    static double millisBetween(TimePoint from, TimePoint to) {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
               1'000'000.0;
    }

    // Encodes one or more messages into scratch (cleared first) with `encode` and sends them as
    // one TLS write.
    template <typename Encode>
    void sendMessage(Peer& peer, Encode&& encode) {
        scratch.clear();
        encode(scratch);
        sendPlain(peer, scratch, 0);
    }

    // The computer's 16-byte id from the pairing store's identity.
    const std::array<std::uint8_t, 16>& senderId() const;

    // --- members --------------------------------------------------------------------------------
    AudioRing& ring;
    ServerConfig config;
    std::unique_ptr<security::PairingStore> store;
    std::shared_ptr<tls::Context> tlsContext;

    bool pairingOpen = false;
    TimePoint pairingExpiry{};
    std::array<std::uint8_t, 16> pairingToken{};
    std::string pairingCode;
    std::int32_t wrongCodes = 0;
    std::uint64_t nextApprovalId = 1;

    std::map<std::uint64_t, std::unique_ptr<Peer>> peers;
    std::uint64_t nextPeerId = 1;

    std::uint32_t epoch = 1;
    std::uint64_t packetSeq = 0;
    std::uint64_t framePosition = 0;
    TimePoint lastSoundAt{};
    std::vector<float> packet;
    std::vector<float> stereoPacket;
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint8_t> floatBytes, int24Bytes, stereoBytes;
    protocol::ChannelLayout sourceLayout = protocol::ChannelLayout::Stereo;
    std::size_t sourceChannels = 2;
    std::uint32_t formatGeneration = 0;
    float downmix[2][12] = {};
    std::vector<std::uint8_t> tlsOut;
    std::atomic<bool> hostOffline{false};
    double sourceRate = kStreamRate;
    std::unique_ptr<MultichannelResampler> resampler;
    server::WriteClock writeClock;  // the producer's timeline, for waking when a packet is due
    std::uint64_t packetsCut = 0;    // this tick, for the statistics
    std::uint64_t packetsMissed = 0; // this tick: deliveries skipped for backlog
    std::vector<float> readBuffer;
    std::vector<float> resampled;
    std::size_t resampledRead = 0;
    std::uint64_t ticks = 0;

    mutable std::mutex statsMutex;
    ServerStats statsSnapshot;          // written on the queue; stats() copies it
    TimePoint statsPairingExpiry{};     // pairingExpiry as published for stats()
    std::function<void(const std::string&)> logHandler;

private:
    std::shared_ptr<server::Transport> transport;  // last: made after the rest, ended before it
};

}  // namespace tidewarden
