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
        if (held_ > 0) {
            edit(draft_);  // the queue's own copy: readers see it when the hold ends
            return;
        }
        std::lock_guard lock(mutex_);
        edit(stats_);
    }

    // Queue only: while a Hold lives, the changes of several parts gather and readers see them
    // in one step when the last Hold ends (a phone leaves the approval card and joins the
    // listeners at once).
    class Hold {
    public:
        explicit Hold(StatsBoard& board) : board_(board) { board_.beginHold(); }
        ~Hold() { board_.endHold(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        StatsBoard& board_;
    };
    // Queue only: when the open pairing window ends, for the seconds left that read() fills in.
    void setPairingExpiry(TimePoint expiry);
    // Any thread: a copy, with the open invitation's seconds left as of `now`.
    ServerStats read(TimePoint now) const;

private:
    void beginHold();
    void endHold();

    mutable std::mutex mutex_;
    ServerStats stats_;
    ServerStats draft_;  // queue only, while held
    int held_ = 0;       // queue only
    TimePoint pairingExpiry_{};
};

}  // namespace tidewarden::server
