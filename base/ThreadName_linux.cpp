#include "base/ThreadName.h"

#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <pthread.h>

#include <cstring>

namespace tidewarden::base {

void nameThisThread(const char* name) {
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
}

void nameAvahiPollThread(AvahiThreadedPoll* poll, const char* name) {
    // A timeout due at once: its callback is the first thing the poll thread runs. The timeout
    // stays with the poll (freed with it) and never fires again.
    const AvahiPoll* api = avahi_threaded_poll_get(poll);
    timeval now{};
    avahi_elapse_time(&now, 0, 0);
    api->timeout_new(
        api, &now, [](AvahiTimeout*, void* userdata) { nameThisThread(static_cast<const char*>(userdata)); },
        const_cast<char*>(name));
}

}  // namespace tidewarden::base
