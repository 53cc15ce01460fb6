#pragma once

struct AvahiThreadedPoll;

namespace tidewarden::base {

// Names the calling thread as `top -H`, a debugger and a profiler show it (at most 15 bytes;
// longer names are cut). Every thread the programs start calls it first thing: "tw-server",
// "tw-mdns", "tw-tone", "tw-player", "tw-stdin" (the audio layer's own threads, below this one,
// name themselves: "tw-capture", "tw-input").
void nameThisThread(const char* name);

// Names Avahi's own poll thread once it runs: call before avahi_threaded_poll_start (the name is
// set by the poll's first event, on that thread). `name` must outlive the start.
void nameAvahiPollThread(AvahiThreadedPoll* poll, const char* name);

}  // namespace tidewarden::base
