#pragma once

#include <asio.hpp>

#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace tidewarden::server {

// The servers' tick timer: one timerfd watched by the engine's reactor. Asio's own timers
// reprogram the reactor's timer twice for every expiry (once when it fires, once when the next
// wait is set), and each of those is a system call that costs as much as the wake itself in a
// virtual machine; this one is programmed once per wake. One caller at a time (the engine holds
// its lock around every use).
class TickTimer {
public:
    explicit TickTimer(asio::io_context& io) : descriptor_(io) {
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd >= 0) descriptor_.assign(fd);
    }

    bool valid() const { return descriptor_.is_open(); }

    // Fires at `when` (on the steady clock, which is CLOCK_MONOTONIC), replacing any earlier
    // time; a time that has passed fires at once.
    void setAt(std::chrono::steady_clock::time_point when) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        itimerspec spec{};
        // 0 would disarm the timer: the earliest time there is stands for "now".
        spec.it_value.tv_sec = static_cast<time_t>(ns > 0 ? ns / 1000000000 : 0);
        spec.it_value.tv_nsec = static_cast<long>(ns > 0 ? ns % 1000000000 : 1);
        ::timerfd_settime(descriptor_.native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    void disarm() {
        const itimerspec spec{};
        ::timerfd_settime(descriptor_.native_handle(), 0, &spec, nullptr);
    }

    // Calls `handler(true)` once the timer became readable, `handler(false)` when it was closed.
    // Nothing of the timer is touched on the way: the handler may outlive it (it decides, through
    // its own guard, whether the timer is still there). One wait at a time.
    template <typename Handler>
    void asyncWait(Handler handler) {
        descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                               [handler = std::move(handler)](const asio::error_code& ec) mutable { handler(!ec); });
    }

    // After a wait that ended readable: whether the time set has really come. False when the
    // timer was set again after it became readable (the new time has not come yet).
    bool takeExpiry() {
        std::uint64_t expirations = 0;
        return ::read(descriptor_.native_handle(), &expirations, sizeof expirations) ==
               static_cast<ssize_t>(sizeof expirations);
    }

    void close() {
        asio::error_code ignored;
        descriptor_.close(ignored);
    }

private:
    asio::posix::stream_descriptor descriptor_;
};

}  // namespace tidewarden::server
