#pragma once

// The audio stream of the server: the source's rate and layout as the ring announces them, the
// resampler, the packets cut from it and their encodings, epochs, Status, Start and Stop of the
// listening phones, and the write clock that says when the next packet is due. It reaches the
// phones through PeerLink. Queue only, except setHostOffline.

#include "audio/MultichannelResampler.h"
#include "net/protocol/ProtocolAudio.h"
#include "net/server/PeerLink.h"
#include "net/server/ServerConfig.h"
#include "net/server/ServerTime.h"
#include "net/server/PacketPhase.h"
#include "net/server/WriteClock.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tidewarden::audio {
struct AudioRing;
}
namespace tidewarden::protocol {
struct Message;
}

namespace tidewarden::server {

class ServerLog;
class StatsBoard;
class Transport;

class StreamingEngine {
public:
    StreamingEngine(audio::AudioRing& ring, const ServerConfig& config, PeerLink& peers, StatsBoard& board,
                    const ServerLog& log);
    StreamingEngine(const StreamingEngine&) = delete;
    StreamingEngine& operator=(const StreamingEngine&) = delete;

    // The transport whose tick follows the packets, once it exists.
    void attach(Transport& transport);
    // Any thread (the host's own): the host renders offline, or no longer.
    void setHostOffline(bool offline) { hostOffline_.store(offline); }

    // The stream half of the tick: takes up source changes, then streams to the listening phones
    // (or, with none, discards what the ring holds). True when a phone listens.
    bool tick(TimePoint now);
    // The backlog of the listening phones and the ring's dropped frames, for the statistics.
    void publishBacklog();
    bool anyListening() const;
    bool isListening(std::uint64_t id) const;
    // The connection `id` is gone (its Peer with it).
    void peerGone(std::uint64_t id);
    // How long the transport may sleep after a tick while phones listen: until the producer is
    // due to have written the next packet's last frame (the write clock's estimate); a producer
    // behind its timeline is looked at every 5 ms. `realNow` is the transport's steady clock, the
    // one the producer's writes are timed on.
    std::chrono::nanoseconds untilNextPacket(Clock::time_point realNow);
    // A message of an authenticated phone: Start and Stop.
    void onReady(const Peer& peer, const protocol::Message& message);
    std::uint32_t epoch() const { return epoch_; }

private:
    // The stream state of a phone that has started listening at least once on its connection.
    struct Listener {
        const Peer* peer = nullptr;  // the peers' record of the connection, until peerGone
        bool listening = false;
        std::uint32_t startOptions = 0;
        // Audio frames encrypted this tick but not yet handed to the transport: the tick's
        // packets and Status leave together, in one write, at its end.
        std::uint64_t framesUnflushed = 0;
        bool dropped = false;
        std::uint32_t lastStatus = 0;
    };

    TimePoint now() const { return nowOf(config_); }
    void log(const std::string& line) const;
    // Takes up a rate or layout the producer changed since the last tick: one new epoch for both.
    void applySourceChanges();
    // The resampler for the source rate and channel count now in force (the queue's only builder).
    void buildResampler();
    // Reads the ring, resamples, cuts packets and sends them to every listening phone; Status.
    void streamAvailable(TimePoint now);
    void sendStreamFormat(std::uint64_t id, const Listener& listener);
    // 0 float with all channels, 1 Int24 with all channels, 2 float stereo fold-down.
    int variantFor(const Listener& listener) const;
    void beginEpoch();
    void resetStream();
    // Source frames a packet, when that is a whole number (0 otherwise: no shared phase).
    std::uint64_t sourcePeriod() const;
    // A starting stream waits for its write clock to know the producer's blocks, then skips to
    // the process's packet phase (or keeps its own, which other streams then take up). False
    // while it still waits.
    bool settlePhase(Clock::time_point realNow);
    // Renews the process's phase from this stream's (while it is the one the others follow).
    void offerPhase(Clock::time_point realNow);
    // One packet (the next framesPerPacket frames of `resampled_`) to every listening phone.
    void sendPacket(TimePoint now);

    audio::AudioRing& ring_;
    const ServerConfig& config_;
    PeerLink& peers_;
    StatsBoard& board_;
    const ServerLog& log_;
    Transport* net_ = nullptr;
    std::atomic<bool> hostOffline_{false};

    std::uint32_t epoch_ = 1;
    std::uint64_t packetSeq_ = 0;
    std::uint64_t framePosition_ = 0;
    TimePoint lastSoundAt_{};
    std::vector<float> packet_;
    std::vector<float> stereoPacket_;
    std::vector<std::uint8_t> scratch_;
    std::vector<std::uint8_t> floatBytes_, int24Bytes_, stereoBytes_;
    protocol::ChannelLayout sourceLayout_ = protocol::ChannelLayout::Stereo;
    std::size_t sourceChannels_ = 2;
    std::uint32_t formatGeneration_ = 0;
    float downmix_[2][12] = {};
    double sourceRate_;
    std::unique_ptr<audio::MultichannelResampler> resampler_;
    WriteClock writeClock_;            // the producer's timeline, for waking when a packet is due
    PacketPhase* phase_ = nullptr;     // shared with the servers this one wakes with, if any
    bool settling_ = false;            // a new stream waits to learn the producer's blocks
    Clock::time_point settleBy_{};     // ...for no longer than this
    std::uint64_t skip_ = 0;           // source frames to discard before the first packet
    std::uint64_t phaseStart_ = 0;     // the ring count the stream's first packet begins at
    std::uint64_t packetsCut_ = 0;     // this tick, for the statistics
    std::uint64_t packetsMissed_ = 0;  // this tick: deliveries skipped for backlog
    std::vector<float> readBuffer_;
    std::vector<float> resampled_;
    std::size_t resampledRead_ = 0;
    std::map<std::uint64_t, Listener> listeners_;  // by connection id: the order packets go out in
};

}  // namespace tidewarden::server
