/*
 * Measures the CPU time that bare writer threads spend on timer wakes and loopback TCP writes, as
 * a share of one core. The connections are opened first, then the readers start, then the writers;
 * once every writer has stored its CPU clock and counted itself ready, the calling thread samples
 * those clocks at both ends of a three second window. Readers' clocks are not in the sum, so
 * draining stays out of the figure. One atomic flag stops both kinds of thread, and the sockets
 * are closed after the last join, since the threads use them until then.
 */
#include "bench/server/WakeFloor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace tidewarden::bench {

bool runOnlyWhenIdle() {
    // SCHED_IDLE has no static priority: the priority must be 0, which the zeroed struct gives, or
    // the call fails.
    const sched_param none{};
    return sched_setscheduler(0, SCHED_IDLE, &none) == 0;  // 0: the calling thread
}

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

// A connected loopback pair: {writer, reader}; {-1, -1} on failure.
std::pair<int, int> loopbackPair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 here, so bind picks a free one; getsockname then writes it back into
    // address, and the connect below needs it there.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) close(listener);
        return {-1, -1};
    }
    // The kernel completes the connection from the listen backlog, so one thread can connect first
    // and accept afterwards without blocking itself.
    const int writer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (writer < 0 || connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (writer >= 0) close(writer);
        close(listener);
        return {-1, -1};
    }
    const int reader = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    const int one = 1;
    // Without TCP_NODELAY small writes could be held back and merged, and the run would no longer
    // measure one packet per write.
    setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {writer, reader};
}

}  // namespace

double wakeAndWriteFloorShare(std::size_t threads, std::size_t writes, std::size_t bytes, std::size_t fanOut) {
    // A fanOut of 0 counts as 1. With 2 threads and a fanOut of 3, six pairs are opened and thread
    // 1 writes to pairs 3, 4 and 5.
    fanOut = std::max<std::size_t>(fanOut, 1);
    std::vector<std::pair<int, int>> pairs;  // thread i writes to pairs[i * fanOut] and the fanOut - 1 after it
    for (std::size_t i = 0; i < threads * fanOut; ++i) {
        pairs.push_back(loopbackPair());
        // Either end can be missing alone, as accept4 may fail after the writer connected, so both
        // are tested and only open ones are closed.
        if (pairs.back().first < 0 || pairs.back().second < 0) {
            for (const auto& p : pairs) {
                if (p.first >= 0) close(p.first);
                if (p.second >= 0) close(p.second);
            }
            return -1.0;
        }
    }
    std::atomic<bool> running{true};
    // One reader drains every connection, like the phones' process; with a fan-out, one reader a
    // connection.
    const auto drain = [&](std::vector<pollfd> fds) {
        runOnlyWhenIdle();  // a phone: another machine
        std::vector<char> sink(65536);
        while (running.load()) {
            // The 50 ms timeout bounds how long a reader with nothing to read takes to notice that
            // running was cleared.
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (const auto& f : fds)
                if (f.revents & POLLIN) (void)!read(f.fd, sink.data(), sink.size());
        }
    };
    std::vector<std::thread> readers;
    if (fanOut == 1) {
        std::vector<pollfd> fds;
        for (const auto& p : pairs) fds.push_back({p.second, POLLIN, 0});
        readers.emplace_back(drain, std::move(fds));
    } else {
        for (const auto& p : pairs) readers.emplace_back(drain, std::vector<pollfd>{{p.second, POLLIN, 0}});
    }
    // Sized before the threads start, so each writer stores into its own element and nothing is
    // reallocated under it.
    std::vector<clockid_t> clocks(threads);
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < threads; ++i) {
        writers.emplace_back([&, i] {
            pthread_getcpuclockid(pthread_self(), &clocks[i]);
            const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
            const int poller = epoll_create1(EPOLL_CLOEXEC);
            epoll_event interest{};
            interest.events = EPOLLIN | EPOLLET;
            epoll_ctl(poller, EPOLL_CTL_ADD, timer, &interest);
            const std::vector<char> packet(bytes, 'x');
            itimerspec spec{};
            clock_gettime(CLOCK_MONOTONIC, &spec.it_value);
            ready.fetch_add(1);
            while (running.load()) {
                // Each deadline is the previous one plus 10 ms, not the wake time plus 10 ms, so
                // late wakes do not add up. The carry keeps tv_nsec in the range the kernel
                // accepts: 995'000'000 becomes 1'005'000'000, then 5'000'000 with one second more.
                spec.it_value.tv_nsec += 10'000'000;
                if (spec.it_value.tv_nsec >= 1'000'000'000) {
                    spec.it_value.tv_nsec -= 1'000'000'000;
                    ++spec.it_value.tv_sec;
                }
                timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr);
                epoll_event event{};
                if (epoll_wait(poller, &event, 1, 1000) != 1) continue;
                std::uint64_t expirations = 0;
                (void)!read(timer, &expirations, sizeof expirations);
                for (std::size_t c = 0; c < fanOut; ++c)
                    for (std::size_t w = 0; w < writes; ++w)
                        (void)!write(pairs[i * fanOut + c].first, packet.data(), packet.size());
            }
            close(poller);
            close(timer);
        });
    }
    while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Leaves thread start-up and the first wakes outside the measured window.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cpu = [&] {
        double sum = 0.0;
        for (const auto clock : clocks) sum += cpuSeconds(clock);
        return sum;
    };
    const double cpu0 = cpu();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Read while the writers still run: a thread's CPU clock is no longer valid once the thread
    // has ended, so this has to come before running is cleared.
    const double cpu1 = cpu();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    running.store(false);
    for (auto& w : writers) w.join();
    for (auto& r : readers) r.join();
    for (const auto& p : pairs) {
        close(p.first);
        close(p.second);
    }
    // For example, 0.09 s of CPU over 3 s gives 0.03; several threads together can exceed 1.
    return (cpu1 - cpu0) / seconds;
}

}  // namespace tidewarden::bench
