/*
 * Turns the messages of one listening run into report lines, counts, optional playback and an
 * optional WAV file. onStreamFormat() has to accept a format before onAudio() takes packets of its
 * epoch. A packet within the limit is counted, played, then written at once or, just after a
 * reconnection, kept in held_ until finishResume() knows how much silence goes before it.
 * connectionLost() only marks the loss; its silence is worked out when audio returns. finish()
 * writes what is still held before it closes the file.
 */
#include "receiver/ListenRecorder.h"

#include "net/protocol/ProtocolMessages.h"
#include "net/protocol/StreamFormatCheck.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace tidewarden::receiver {

// Float samples travel little-endian and are copied into the file as they are.
static_assert(std::endian::native == std::endian::little);

// Names are joined in the order of the add() calls, so silent and dropped together give "silent
// dropped". Bits without a name here are passed over: flags holding only such bits also read
// "none".
std::string statusFlagNames(std::uint32_t flags) {
    std::string names;
    const auto add = [&](std::uint32_t bit, const char* name) {
        if (!(flags & bit)) return;
        if (!names.empty()) names += ' ';
        names += name;
    };
    add(protocol::StatusFlag::silent, "silent");
    add(protocol::StatusFlag::dropped, "dropped");
    add(protocol::StatusFlag::hostOffline, "hostOffline");
    return names.empty() ? "none" : names;
}

std::string formatLine(std::uint32_t epoch, const protocol::StreamFormat& f) {
    const char* sample = f.format == protocol::SampleFormat::Float32 ? "float32"
                         : f.format == protocol::SampleFormat::Int24 ? "int24"
                                                                     : "unknown";
    return "format: epoch " + std::to_string(epoch) + ", " + std::to_string(f.sampleRate) + " Hz, " +
           std::to_string(f.channels) + " ch, " + sample + ", " + protocol::layoutName(f.layout);
}

ListenRecorder::ListenRecorder(std::string outPath, std::uint64_t frameLimit)
    : outPath_(std::move(outPath)), frameLimit_(frameLimit) {}

std::optional<std::string> ListenRecorder::onStreamFormat(const protocol::Message& message, std::string* error) {
    const auto f = protocol::decodeStreamFormat(message.payload);
    if (!f || protocol::bytesPerSample(f->format) == 0) {
        *error = "the computer sent a stream format this receiver cannot read";
        return std::nullopt;
    }
    if (const auto problem = protocol::streamFormatProblem(*f)) {
        *error = "the computer sent an unusable stream format: " + *problem;
        return std::nullopt;
    }
    // The player is set up before the stored format changes, so a format it refuses leaves the
    // previous format and epoch in force.
    if (playback_ && !playback_->configure(f->sampleRate, f->channels, error)) return std::nullopt;
    format_ = *f;
    epoch_ = message.epoch;
    // Positions are compared only within an epoch, so the first packet after a format is not taken
    // for a gap.
    expectedPosition_.reset();
    if (schedule_) schedule_->newEpoch();
    ++epochs_;
    // The file takes the channel count, rate and sample format of the first format.
    if (!outPath_.empty() && !writer_.isOpen() && frames_ == 0) {
        const auto kind = f->format == protocol::SampleFormat::Int24 ? audio::WavWriter::Format::Int24
                                                                     : audio::WavWriter::Format::Float32;
        if (!writer_.open(outPath_, f->sampleRate, f->channels, kind, error)) return std::nullopt;
    }
    return formatLine(message.epoch, *f);
}

bool ListenRecorder::onAudio(const protocol::Message& message, std::string* error,
                             std::chrono::steady_clock::time_point arrivedAt) {
    // Audio is read by the channel count and sample size of the last accepted format, so a packet
    // of another epoch is refused rather than misread.
    if (!format_ || message.epoch != epoch_) {
        *error = "the computer sent audio without its stream format";
        return false;
    }
    const std::size_t sampleBytes = protocol::bytesPerSample(format_->format);
    const std::uint8_t* samples = nullptr;
    const auto header = protocol::decodeAudio(message.payload, format_->channels, &samples, sampleBytes);
    if (!header) {
        *error = "the computer sent an audio packet that does not match its format";
        return false;
    }
    if (reachedLimit()) return true;
    if (lost_) {
        lost_ = false;
        lastLostFrames_ = 0;
        // Without earlier audio there is no point to measure the lost time from, so a connection
        // lost before the first counted packet adds no silence.
        if (lastAudioAt_) beginResume(header->frames, arrivedAt);
        // With a limit the lost time is counted at once: it decides what of the audio still fits.
        if (resuming_ && frameLimit_ != 0 && !finishResume(error)) return false;
    }
    // The silence just counted may have used up the limit, and the subtraction below needs some of
    // it left.
    if (reachedLimit()) return true;
    lastAudioAt_ = arrivedAt;
    ++packets_;
    if (expectedPosition_ && header->position != *expectedPosition_) ++gaps_;
    expectedPosition_ = header->position + header->frames;
    std::uint64_t frames = header->frames;
    // Cuts the last packet to what the limit leaves: with a limit of 48000 and 47800 frames heard
    // or lost, a packet of 480 counts 200. The check above keeps the unsigned subtraction from
    // wrapping.
    if (frameLimit_ != 0) frames = std::min<std::uint64_t>(frames, frameLimit_ - frames_ - lostFrames_);
    frames_ += frames;
    if (playback_) {
        if (!play(samples, frames, error)) return false;
        if (schedule_)
            if (const auto due = schedule_->onAudio(header->position, arrivedAt)) playback_->scheduleLastPush(*due);
    }

    // Only audio in the file's own shape is recorded; a later epoch with another shape is counted.
    const bool fits =
        writer_.isOpen() && writer_.channels() == format_->channels &&
        (writer_.format() == audio::WavWriter::Format::Int24) == (format_->format == protocol::SampleFormat::Int24);
    if (resuming_) {
        // The earliest start the packets so far allow: each one's arrival, less all the audio of
        // the new connection up to its end.
        resumedFrames_ += frames;
        // At 48000 Hz a first packet of 480 frames arriving at 10.000 s puts the start at 9.990 s.
        // A second at 10.001 s brings the total to 960 frames, or 20 ms, and moves the start to
        // 9.981 s. Packets that then arrive at playing speed cannot move it later again.
        resumedStart_ = std::min(resumedStart_, arrivedAt - lengthOf(resumedFrames_));
        if (fits) {
            held_.insert(held_.end(), samples, samples + frames * format_->channels * sampleBytes);
            heldFrames_ += frames;
        }
        ++heldPackets_;
        // Checked after the packet is stored, so the held bytes may pass kMaxHeldBytes by part of
        // one packet. The hold has no timer: it ends with a packet, with connectionLost() or with
        // finish().
        if (arrivedAt - resumedAt_ >= kResumeHold || heldPackets_ >= kMaxHeldPackets || held_.size() >= kMaxHeldBytes)
            return finishResume(error);
        return true;
    }
    if (!fits) return true;
    return writeAudio(samples, frames, error);
}

bool ListenRecorder::writeAudio(const std::uint8_t* samples, std::uint64_t frames, std::string* error) {
    bool ok;
    if (writer_.format() == audio::WavWriter::Format::Int24) {
        ok = writer_.writeInt24(samples, frames);
    } else {
        // Copied into floats_ because a byte pointer promises no float alignment.
        floats_.resize(frames * writer_.channels());
        std::memcpy(floats_.data(), samples, floats_.size() * sizeof(float));
        ok = writer_.writeFloat(floats_.data(), frames);
    }
    if (!ok) *error = "writing " + outPath_ + " failed";
    return ok;
}

std::string ListenRecorder::connectionLost() {
    std::string ignored;  // a failed write shows again at the next packet or at the end
    // Audio still held from the previous reconnection is written out now; otherwise beginResume()
    // would clear it at the next one.
    if (resuming_) finishResume(&ignored);
    lost_ = true;
    reconnecting_ = true;
    // Forgotten so that the next status is printed even when its flags are the same as before the
    // loss.
    lastFlags_.reset();
    return "status: reconnecting";
}

std::optional<std::string> ListenRecorder::takeResumedStatus() {
    if (!reconnecting_ || lost_) return std::nullopt;
    reconnecting_ = false;
    // Counts as printed, so a status message without flags right after does not repeat the line.
    lastFlags_ = 0;
    return "status: " + statusFlagNames(0);
}

std::chrono::steady_clock::duration ListenRecorder::lengthOf(std::uint64_t frames) const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / format_->sampleRate));
}

void ListenRecorder::beginResume(std::uint64_t packetFrames, std::chrono::steady_clock::time_point arrivedAt) {
    ++gaps_;
    resuming_ = true;
    lostSince_ = *lastAudioAt_;
    resumedAt_ = arrivedAt;
    // Where this packet alone puts the start; the packets after it may put it earlier.
    resumedStart_ = arrivedAt - lengthOf(packetFrames);
    resumedFrames_ = 0;
    held_.clear();
    heldFrames_ = 0;
    heldPackets_ = 0;
}

// The time without audio ran from the end of the last packet before it (lostSince_) to the start
// of the new connection's audio, as its first packets place it: recorded as silence, then the
// audio held since.
bool ListenRecorder::finishResume(std::string* error) {
    resuming_ = false;
    const double seconds = std::chrono::duration<double>(resumedStart_ - lostSince_).count();
    // Audio that stopped at 5.000 s and starts again at 7.500 s gives 2.5 s, or 120000 frames at
    // 48000 Hz. A burst can place the start before lostSince_; the negative time then counts as no
    // silence.
    auto frames = static_cast<std::uint64_t>(std::max(0.0, std::round(seconds * format_->sampleRate)));
    if (frameLimit_ != 0) frames = std::min<std::uint64_t>(frames, frameLimit_ - frames_ - lostFrames_);
    lostFrames_ += frames;
    lastLostFrames_ = frames;
    if (!writer_.isOpen()) return true;
    const std::size_t channels = writer_.channels();
    // Silence is written in pieces of at most this many frames, so a long loss needs no large
    // buffer: 120000 frames take 25 writes.
    constexpr std::uint64_t chunk = 4800;
    bool ok = true;
    if (writer_.format() == audio::WavWriter::Format::Int24) {
        const std::vector<std::uint8_t> zeros(chunk * channels * 3, 0);
        for (std::uint64_t left = frames; left > 0 && ok; left -= std::min(left, chunk))
            ok = writer_.writeInt24(zeros.data(), std::min(left, chunk));
    } else {
        floats_.assign(chunk * channels, 0.0f);
        for (std::uint64_t left = frames; left > 0 && ok; left -= std::min(left, chunk))
            ok = writer_.writeFloat(floats_.data(), std::min(left, chunk));
    }
    if (!ok) {
        *error = "writing " + outPath_ + " failed";
        return false;
    }
    const bool written = heldFrames_ == 0 || writeAudio(held_.data(), heldFrames_, error);
    held_.clear();
    heldFrames_ = 0;
    return written;
}

bool ListenRecorder::play(const std::uint8_t* samples, std::uint64_t frames, std::string* error) {
    const std::size_t count = frames * format_->channels;
    playing_.resize(count);
    if (format_->format == protocol::SampleFormat::Int24) {
        for (std::size_t i = 0; i < count; ++i, samples += 3) {
            // Sign-extend the 3 little-endian bytes through the top of a 32-bit word.
            const auto word = static_cast<std::int32_t>(static_cast<std::uint32_t>(samples[0]) << 8 |
                                                        static_cast<std::uint32_t>(samples[1]) << 16 |
                                                        static_cast<std::uint32_t>(samples[2]) << 24);
            // The shift down copies the sign bit: bytes 00 00 80 become -8388608 and then -1.0,
            // while FF FF 7F become 8388607, just under 1.0.
            playing_[i] = static_cast<float>(word >> 8) / 8388608.0f;
        }
    } else {
        std::memcpy(playing_.data(), samples, count * sizeof(float));
    }
    return playback_->push(playing_.data(), frames, error);
}

std::optional<std::string> ListenRecorder::onStatus(const protocol::Message& message) {
    const auto status = protocol::decodeStatus(message.payload);
    if (!status || (lastFlags_ && *lastFlags_ == status->flags)) return std::nullopt;
    lastFlags_ = status->flags;
    reconnecting_ = false;
    return "status: " + statusFlagNames(status->flags);
}

bool ListenRecorder::finish(std::string* error) {
    if (playback_) playback_->finish();
    if (resuming_ && !finishResume(error)) return false;
    return !writer_.isOpen() || writer_.finish(error);
}

// frames_ leaves out the silence added for lost time and includes audio whose shape did not fit
// the file, so it can differ from the file's length.
std::string ListenRecorder::summary() const {
    return "received: " + std::to_string(packets_) + " packets, " + std::to_string(frames_) + " frames, " +
           std::to_string(gaps_) + " gaps, " + std::to_string(epochs_) + " epochs";
}

}  // namespace tidewarden::receiver
