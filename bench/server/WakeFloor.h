#pragma once

#include <cstddef>

namespace tidewarden::bench {

// What it costs this machine just to be woken on time and write: `threads` bare threads, each
// woken every 10 ms by a timerfd through epoll (like an event loop) and writing `bytes` `writes`
// times to a loopback TCP connection of its own (no TLS, no audio, nothing else), as a share of
// one core for all of them together; negative when the setup failed. The floor under a server
// thread that sends one packet per phone per wake, measured in the same run as it.
double wakeAndWriteFloorShare(std::size_t threads, std::size_t writes, std::size_t bytes);

}  // namespace tidewarden::bench
