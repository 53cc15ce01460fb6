#pragma once

// The one engine that every stream server of a process runs on: a small pool of I/O threads over
// one asio::io_context, and one tick timer for all of them.
//
// Each server keeps its own serial queue as a strand on the engine (its handlers never run
// concurrently, in posting order), so a process with sixteen servers still has one I/O thread by
// default, not sixteen. The instances of one host are fed by the same audio thread at the same
// block boundaries, so their packets fall due at the same few moments: the engine wakes once for
// all the servers due within kCoalesce of each other (at the last of them) and runs each one's
// tick on its own strand.
//
// Threads: acquire() and release of the last reference from any thread; schedule() and cancel()
// from any thread (a server's strand, mostly). The engine is made with the first server and ends
// with the last: nothing of it runs while no server exists.

#include "net/server/TickTimer_linux.h"

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tidewarden::server {

class ServerEngine {
public:
    using Clock = std::chrono::steady_clock;
    using Strand = asio::strand<asio::io_context::executor_type>;

    // Servers whose ticks fall due this close together share one wake.
    static constexpr std::chrono::microseconds kCoalesce{1500};

    // The process's engine, made (and its threads started) when none runs. Never null; when its
    // tick timer cannot be made, tickValid() says so.
    static std::shared_ptr<ServerEngine> acquire();
    // Ends the I/O threads once every handler (lingering closes included) is through; when the
    // last reference goes on one of them, they finish by themselves.
    ~ServerEngine();
    ServerEngine(const ServerEngine&) = delete;
    ServerEngine& operator=(const ServerEngine&) = delete;

    asio::io_context& io() { return core_->io; }
    Strand makeStrand() { return asio::make_strand(core_->io); }
    bool tickValid() const { return core_->tickValid; }
    std::size_t threadCount() const { return core_->threads.size(); }
    // Whether the caller runs on one of the engine's I/O threads.
    bool onEngineThread() const;

    // A server's tick: `run` is called on the server's strand once `when` has come (at most
    // kCoalesce after it, with others due then), then forgotten; schedule again for the next. A
    // new time for the same key replaces the old one.
    void schedule(const void* key, Clock::time_point when, const Strand& strand, std::function<void()> run);
    void cancel(const void* key);

    // The I/O threads' count for a new engine: TIDEWARDEN_ENGINE_THREADS (1 to the cores), else 1.
    static std::size_t poolSize();

private:
    struct Due {
        Clock::time_point when;
        Strand strand;
        std::function<void()> run;
    };
    // What the I/O threads hold: it outlives the engine object when the last reference goes on an
    // I/O thread (the threads then finish the lingering work and end by themselves).
    struct Core {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
        std::vector<std::thread> threads;
        std::vector<std::thread::id> threadIds;
        std::unique_ptr<TickTimer> timer;
        bool tickValid = false;
        std::mutex mutex;  // guards due, armedFor and waiting
        std::map<const void*, Due> due;
        Clock::time_point armedFor = Clock::time_point::max();
        bool waiting = false;
        explicit Core(int concurrency) : io(concurrency) {}
    };

    ServerEngine();
    // With the mutex held: sets the timer for the earliest due tick (nothing while none is due).
    static void rearm(Core& core);
    static void waitForTick(const std::shared_ptr<Core>& core);
    static void fire(const std::shared_ptr<Core>& core);

    std::shared_ptr<Core> core_;
};

}  // namespace tidewarden::server
