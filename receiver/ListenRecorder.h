#pragma once

#include "receiver/PlaySchedule.h"
#include "receiver/Playback.h"
#include "audio/WavFile.h"
#include "net/protocol/ProtocolAudio.h"
#include "net/protocol/ProtocolFraming.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::receiver {

// What the receiver makes of the stream: the lines it reports for formats and status flags, the
// packet, frame, gap and epoch counts, and the optional WAV recording. Runs on the receiver's one
// thread.
class ListenRecorder {
public:
    // `outPath` empty: no recording. `frameLimit` 0: no limit; otherwise audio stops counting
    // (and recording) once that many frames have been heard.
    ListenRecorder(std::string outPath, std::uint64_t frameLimit);
    // Also plays what is heard (as floats, in each format's own shape) on `playback`, which must
    // outlive this recorder; nullptr: no playback.
    void setPlayback(Playback* playback) { playback_ = playback; }
    // Plays each packet when `schedule` says it is due (once it knows); nullptr: at the player's
    // latency from its arrival. Must outlive this recorder.
    void setSchedule(PlaySchedule* schedule) { schedule_ = schedule; }

    // The `format: ...` line for a StreamFormat, or nullopt (with *error) when it does not decode
    // or the recording cannot be opened.
    std::optional<std::string> onStreamFormat(const protocol::Message& message, std::string* error);
    // Counts one Audio packet that arrived at `arrivedAt` and records it. After connectionLost()
    // the time without audio is recorded as silence, so the file keeps to the wall clock: up to
    // where the new connection's audio starts, which its first kResumeHold of packets place (a
    // burst of them, that waited in a socket or that a computer sent to catch up after a stall,
    // arrives faster than it plays, and the first one's arrival alone would put the start too
    // late). Those packets are held meanwhile, and recorded after the silence. With a limit the
    // start is the first packet's, counted at once. False (with *error) when it does not decode
    // against the epoch's format or the file cannot be written.
    bool onAudio(const protocol::Message& message, std::string* error,
                 std::chrono::steady_clock::time_point arrivedAt = std::chrono::steady_clock::now());
    // The `status: ...` line when the flags differ from the last ones printed, else nullopt.
    std::optional<std::string> onStatus(const protocol::Message& message);

    // The connection ended; another may follow. The "status: reconnecting" line.
    std::string connectionLost();
    // After a reconnection, once audio flows again and the computer has reported no flags: the
    // "status: none" line that ends the "status: reconnecting" one. Else nullopt.
    std::optional<std::string> takeResumedStatus();
    // How long the first packets after a reconnection are held to place its start (see onAudio).
    static constexpr std::chrono::milliseconds kResumeHold{500};
    // The most held meanwhile: a computer that floods (far faster than audio plays) ends the hold
    // early, with the start its packets so far place; nothing held is dropped.
    static constexpr std::size_t kMaxHeldPackets = 400;             // 4 s of 10 ms packets
    static constexpr std::size_t kMaxHeldBytes = 8u * 1024 * 1024;  // 3.6 s of 12 float channels
    std::size_t heldBytes() const { return held_.size(); }
    // Frames of silence recorded (or counted) for the last time without audio.
    std::uint64_t lastLostFrames() const { return lastLostFrames_; }

    // The limit counts the whole run: audio heard and the time lost between connections.
    bool reachedLimit() const { return frameLimit_ != 0 && frames_ + lostFrames_ >= frameLimit_; }
    // Plays out what is buffered, brings the WAV header up to date and closes the file.
    bool finish(std::string* error);
    // "received: P packets, F frames, G gaps, E epochs"
    std::string summary() const;

private:
    bool play(const std::uint8_t* samples, std::uint64_t frames, std::string* error);
    bool writeAudio(const std::uint8_t* samples, std::uint64_t frames, std::string* error);
    // How long `frames` of the current format play.
    std::chrono::steady_clock::duration lengthOf(std::uint64_t frames) const;
    void beginResume(std::uint64_t packetFrames, std::chrono::steady_clock::time_point arrivedAt);
    // Records the silence, then the audio held since the resume.
    bool finishResume(std::string* error);

    std::string outPath_;
    std::uint64_t frameLimit_;
    audio::WavWriter writer_;
    std::optional<protocol::StreamFormat> format_;
    std::uint32_t epoch_ = 0;
    std::optional<std::uint64_t> expectedPosition_;  // where the previous packet of this epoch ended
    std::optional<std::uint32_t> lastFlags_;
    std::uint64_t packets_ = 0, frames_ = 0, gaps_ = 0, epochs_ = 0;
    std::uint64_t lostFrames_ = 0, lastLostFrames_ = 0;
    bool lost_ = false;          // between connectionLost() and the next packet
    bool reconnecting_ = false;  // "status: reconnecting" is the last status line
    std::optional<std::chrono::steady_clock::time_point> lastAudioAt_;
    // Between the first packet after a loss and finishResume(): when the audio stopped, when it
    // came back, the earliest start its packets allow, its frames, and those held for the file.
    bool resuming_ = false;
    std::chrono::steady_clock::time_point lostSince_{}, resumedAt_{}, resumedStart_{};
    std::uint64_t resumedFrames_ = 0, heldFrames_ = 0, heldPackets_ = 0;
    std::vector<std::uint8_t> held_;
    std::vector<float> floats_, playing_;
    Playback* playback_ = nullptr;
    PlaySchedule* schedule_ = nullptr;
};

// "silent dropped", "hostOffline", "none", ...
std::string statusFlagNames(std::uint32_t flags);
// "format: epoch E, RATE Hz, C ch, FORMAT, LAYOUT"
std::string formatLine(std::uint32_t epoch, const protocol::StreamFormat& format);

}  // namespace tidewarden::receiver
