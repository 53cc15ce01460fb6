#pragma once

#include <atomic>
#include <thread>

namespace tidewarden::audio {

// Asks in the background whether a sound server answers, so that a window can show the answer when
// it comes instead of waiting for it (a stalled server takes the whole patience of the connection,
// seconds). request(), answer() and the destructor belong to one controlling thread; the check runs
// on a thread of its own.
class SoundServerProbe {
public:
    enum class Answer { unknown, yes, no };

    SoundServerProbe() = default;
    // Cancels a check under way and waits for its thread, which notices within a few milliseconds.
    ~SoundServerProbe();
    SoundServerProbe(const SoundServerProbe&) = delete;
    SoundServerProbe& operator=(const SoundServerProbe&) = delete;

    // Starts a new check unless one is under way; returns at once.
    void request();
    // The answer of the last check that finished; unknown before the first one has.
    Answer answer() const { return answer_.load(std::memory_order_acquire); }

private:
    std::thread thread_;
    std::atomic<bool> checking_{false}, cancel_{false};
    std::atomic<Answer> answer_{Answer::unknown};
};

}  // namespace tidewarden::audio
