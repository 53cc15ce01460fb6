#pragma once

#include <cstddef>
#include <ctime>

namespace tidewarden::bench {

// Puts the calling thread (and the threads it starts later) in the idle scheduling class. The
// benchmarks' phones stand for other machines: this way they only ever get the cores the sharing
// computer's threads leave free, and never preempt the thread being measured to decrypt what it
// just sent them. False when the system refused.
bool runOnlyWhenIdle();

// Seconds of CPU time on a clock (a thread's, from pthread_getcpuclockid, or the calling thread's).
double cpuSeconds(clockid_t clock);

// What it costs this machine just to be woken on time and write: `threads` bare threads, each
// woken every 10 ms by a timerfd through epoll (like an event loop) and writing `bytes` `writes`
// times to a loopback TCP connection of its own (no TLS, no audio, nothing else), as a share of
// one core for all of them together; negative when the setup failed. The floor under a server
// thread that sends one packet per phone per wake, measured in the same run as it.
// With `fanOut` above 1 each thread writes to that many connections instead, each drained by a
// reader thread of its own (like phones, each in its own process): the floor under one engine
// thread that serves as many servers with one phone each.
double wakeAndWriteFloorShare(std::size_t threads, std::size_t writes, std::size_t bytes, std::size_t fanOut = 1);

}  // namespace tidewarden::bench
