#include "audio/SoundServerProbe.h"

#include "audio/SoundServer.h"

namespace tidewarden::audio {

SoundServerProbe::~SoundServerProbe() {
    cancel_.store(true);
    if (thread_.joinable()) thread_.join();
}

void SoundServerProbe::request() {
    if (checking_.load(std::memory_order_acquire)) return;
    // The last check has finished (its thread is returning, or has returned): joining it is quick.
    if (thread_.joinable()) thread_.join();
    checking_.store(true);
    thread_ = std::thread([this] {
        const bool answers = soundServerAnswers(&cancel_);
        // A cancelled check says nothing about the server.
        if (!cancel_.load()) answer_.store(answers ? Answer::yes : Answer::no, std::memory_order_release);
        checking_.store(false, std::memory_order_release);
    });
}

}  // namespace tidewarden::audio
