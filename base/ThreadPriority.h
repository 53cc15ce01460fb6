#pragma once

namespace tidewarden::base {

// Asks for real-time scheduling (SCHED_FIFO at `priority`, 1-99) for the calling thread, as a
// player's device thread wants: on a busy computer an ordinary thread can wake milliseconds late,
// the sound server's buffer runs dry, and what is heard slips off its schedule. Threads the caller
// starts afterwards inherit it (the sound server library's own thread, started by the connection
// the caller opens next, among them). False, changing nothing, where the system does not allow it
// (no CAP_SYS_NICE and no RLIMIT_RTPRIO that high): the thread then runs as before.
//
// Only for a thread that blocks between short pieces of work; one that spins would starve the
// computer.
bool requestRealtimeScheduling(int priority);

}  // namespace tidewarden::base
