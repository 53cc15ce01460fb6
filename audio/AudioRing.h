#pragma once

#include "audio/StreamRate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace tidewarden::audio {

// Single-producer, single-consumer ring of audio frames between the thread that plays the audio
// (host audio thread or capture thread) and the stream server's queue.
//
// The producer never waits and never allocates: a block that does not fit is dropped whole and
// counted. Slots are always 12 floats wide; channel c of a frame is float c of its slot. The
// source's format (channels, layout and sample rate) travels with the ring and is announced by
// advancing formatGeneration, once for a change of any of them, so a consumer sees a new rate
// and a new layout that came together as one change. One format writer at a time; a change of
// channels never concurrently with a producer block (the slots' meaning changes), a change of
// rate alone at any time.
struct alignas(64) AudioRing {
    static constexpr std::size_t kSlotFloats = 12;
    static constexpr std::size_t kDefaultCapacity = 96000;

    AudioRing();
    ~AudioRing();
    AudioRing(const AudioRing&) = delete;
    AudioRing& operator=(const AudioRing&) = delete;

    const std::size_t capacity = kDefaultCapacity;
    const std::unique_ptr<float[]> samples;

    alignas(64) std::atomic<std::uint64_t> writeIndex{0};
    alignas(64) std::atomic<std::uint64_t> readIndex{0};
    std::atomic<bool> overflow{false};
    std::atomic<std::uint64_t> droppedFrames{0};
    // Written only by the format writer, read by the consumer after it has seen formatGeneration
    // change; atomics (relaxed) so that a reader racing a writer reads a whole value.
    std::atomic<std::size_t> channels{2};
    std::atomic<std::uint8_t> layout{2};
    std::atomic<double> sampleRate{kStreamRate};
    std::atomic<std::uint32_t> formatGeneration{0};
    std::atomic<std::uint32_t> formatSeq{0};  // odd while the format writer is changing it (written())
    // The last publication (odd sequence: being written).
    std::atomic<std::uint32_t> stampSeq{0};
    std::atomic<std::uint64_t> stampCount{0};
    std::atomic<std::int64_t> stampNs{0};

    // --- producer side -----------------------------------------------------------------------
    // Free slots as the producer sees them.
    std::size_t freeFrames() const noexcept {
        const auto filled = writeIndex.load(std::memory_order_relaxed) - readIndex.load(std::memory_order_acquire);
        return capacity - static_cast<std::size_t>(filled);
    }
    // Pointer to the slot of frame number `frame` (any frame: the index wraps by a true modulo).
    float* slot(std::uint64_t frame) noexcept {
        return samples.get() + static_cast<std::size_t>(frame % capacity) * kSlotFloats;
    }
    const float* slot(std::uint64_t frame) const noexcept {
        return samples.get() + static_cast<std::size_t>(frame % capacity) * kSlotFloats;
    }
    // Block-or-nothing reservation: true when n frames fit; otherwise the drop is recorded
    // (overflow raised, n added to droppedFrames) and nothing may be written.
    bool reserve(std::size_t n) noexcept {
        if (freeFrames() < n) {
            overflow.store(true, std::memory_order_relaxed);
            droppedFrames.fetch_add(n, std::memory_order_relaxed);
            return false;
        }
        return true;
    }
    // Makes the n frames written after writeIndex visible to the consumer, and notes when (a
    // clock read, no system call): the instances of one host publish in the same cycles, so their
    // stamps tell how their counts line up.
    void publish(std::size_t n) noexcept {
        const std::uint64_t count = writeIndex.load(std::memory_order_relaxed) + n;
        writeIndex.store(count, std::memory_order_release);
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        written(stampSeq, [&] {
            stampCount.store(count, std::memory_order_release);
            stampNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), std::memory_order_release);
        });
    }

    // --- consumer side -----------------------------------------------------------------------
    // The write count after the producer's last block and the steady-clock time it was
    // published; nullopt before the first, or when the producer kept writing while it was read.
    struct Stamp {
        std::uint64_t count = 0;
        std::int64_t ns = 0;
    };
    std::optional<Stamp> lastStamp() const noexcept {
        const auto stamp = whole(stampSeq, [&] {
            return Stamp{stampCount.load(std::memory_order_acquire), stampNs.load(std::memory_order_acquire)};
        });
        return stamp && stamp->ns != 0 ? stamp : std::nullopt;
    }
    // The format and its generation as one, or nullopt while the format writer is changing it
    // (the frames of a new format come only after the change is complete).
    struct Format {
        std::uint32_t generation = 0;
        std::size_t channels = 2;
        std::uint8_t layout = 2;
        double rate = kStreamRate;
    };
    std::optional<Format> format() const noexcept {
        return whole(formatSeq, [&] {
            return Format{formatGeneration.load(std::memory_order_acquire), channels.load(std::memory_order_acquire),
                          layout.load(std::memory_order_acquire), sampleRate.load(std::memory_order_acquire)};
        });
    }
    std::size_t filledFrames() const noexcept {
        return static_cast<std::size_t>(writeIndex.load(std::memory_order_acquire) -
                                        readIndex.load(std::memory_order_relaxed));
    }
    // Copies up to maxFrames frames (the first `outChannels` floats of each slot, interleaved)
    // into out and releases their slots. Returns the number of frames copied.
    std::size_t read(float* out, std::size_t maxFrames, std::size_t outChannels) noexcept;
    // Discards up to n of the frames written, oldest first; returns how many.
    std::size_t skip(std::size_t n) noexcept {
        const std::uint64_t begin = readIndex.load(std::memory_order_relaxed);
        const std::uint64_t end = writeIndex.load(std::memory_order_acquire);
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(end - begin, n));
        readIndex.store(begin + k, std::memory_order_release);
        return k;
    }
    // Discards everything written so far and clears the overflow flag.
    void drain() noexcept {
        readIndex.store(writeIndex.load(std::memory_order_acquire), std::memory_order_release);
        overflow.exchange(false, std::memory_order_acq_rel);
    }
    bool takeOverflow() noexcept { return overflow.exchange(false, std::memory_order_acq_rel); }

    // --- format writer -----------------------------------------------------------------------
    // Stores a new format and advances the generation once; equal values leave everything
    // untouched. A rate that is not a positive finite number keeps the last good one. Returns
    // true when the format changed.
    bool setFormat(std::size_t newChannels, std::uint8_t newLayout, double newRate) noexcept {
        if (!(newRate > 0.0 && newRate < 1.0e7)) newRate = sampleRate.load(std::memory_order_relaxed);
        if (newChannels == channels.load(std::memory_order_relaxed) &&
            newLayout == layout.load(std::memory_order_relaxed) &&
            newRate == sampleRate.load(std::memory_order_relaxed))
            return false;
        // Odd while the values change: a reader never takes a rate of one change with the
        // generation of another (format()).
        written(formatSeq, [&] {
            channels.store(newChannels, std::memory_order_release);
            layout.store(newLayout, std::memory_order_release);
            sampleRate.store(newRate, std::memory_order_release);
            formatGeneration.fetch_add(1, std::memory_order_release);
        });
        return true;
    }
    // The channels and layout, at the rate the ring has.
    bool setFormat(std::size_t newChannels, std::uint8_t newLayout) noexcept {
        return setFormat(newChannels, newLayout, sampleRate.load(std::memory_order_relaxed));
    }
    // The rate alone (a producer may be writing meanwhile: the slots keep their meaning).
    bool setSampleRate(double newRate) noexcept {
        return setFormat(channels.load(std::memory_order_relaxed), layout.load(std::memory_order_relaxed), newRate);
    }

private:
    // Values that are read together: their one writer marks its stores with an odd `seq` (all
    // release stores), and a reader takes what it loaded (acquire loads) only when `seq` was even
    // and unchanged around them, trying a few times. Nothing waits on either side.
    template <typename Store>
    static void written(std::atomic<std::uint32_t>& seq, Store store) noexcept {
        const std::uint32_t before = seq.load(std::memory_order_relaxed);
        seq.store(before + 1, std::memory_order_relaxed);
        store();
        seq.store(before + 2, std::memory_order_release);
    }
    template <typename Load>
    static auto whole(const std::atomic<std::uint32_t>& seq, Load load) noexcept -> std::optional<decltype(load())> {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::uint32_t before = seq.load(std::memory_order_acquire);
            const auto values = load();
            if ((before & 1u) == 0 && seq.load(std::memory_order_relaxed) == before) return values;
        }
        return std::nullopt;
    }
};

static_assert(offsetof(AudioRing, writeIndex) == 64, "writeIndex starts the second cache line");
static_assert(offsetof(AudioRing, readIndex) == 128, "readIndex starts the third cache line");

}  // namespace tidewarden::audio
