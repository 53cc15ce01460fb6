#pragma once

// The statistics snapshot the screen reads. Each part of the server writes what it changed, in
// one step per change, on the server's queue; read() copies it on any thread. The mutex guards
// the snapshot alone: nothing under it waits for the queue, and the audio thread never takes it.

#include "net/server/ServerStats.h"

#include <chrono>
#include <mutex>

namespace tidewarden::server {

class StatsBoard {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Queue only: `edit(ServerStats&)` runs under the mutex, so readers see all of it or none.
    template <typename Edit>
    void change(Edit&& edit) {
        std::lock_guard lock(mutex_);
        edit(stats_);
    }
    // Queue only: when the open pairing window ends, for the seconds left that read() fills in.
    void setPairingExpiry(TimePoint expiry);
    // Any thread: a copy, with the open invitation's seconds left as of `now`.
    ServerStats read(TimePoint now) const;

private:
    mutable std::mutex mutex_;
    ServerStats stats_;
    TimePoint pairingExpiry_{};
};

}  // namespace tidewarden::server
