#pragma once

// The one engine that every stream server of a process runs on: a small pool of I/O threads over
// one asio::io_context, and one tick timer for all of them.
//
// Each server keeps its own serial queue as a strand on the engine (its handlers never run
// concurrently, in posting order), so a process with sixteen servers still has one I/O thread by
// default, not sixteen. The instances of one host are fed by the same audio thread at the same
// block boundaries, and their streams start on one packet phase (PacketPhase.h), so their packets
// are complete in the same blocks: the engine wakes once for all the servers due within kCoalesce
// of each other (at the last of them) and runs each one's tick on its own strand. The timer is
// programmed once per wake, after the wake's ticks have said when they want the next.
//
// Threads: acquire() and release of the last reference from any thread; addTick(), schedule()
// and removeTick() from any thread (a server's strand, mostly). The engine is made with the first
// server and ends with the last: nothing of it runs while no server exists.

#include "net/server/PacketPhase.h"
#include "net/server/TickTimer_linux.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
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

    // A server's tick, registered once: `run` is called on `strand` each time a time scheduled
    // for it has come (at most kCoalesce after it, with others due then).
    class Tick {
    public:
        Tick(Strand strand, std::function<void()> run) : strand_(std::move(strand)), run_(std::move(run)) {}

    private:
        friend class ServerEngine;
        Strand strand_;
        std::function<void()> run_;
        Clock::time_point when_ = Clock::time_point::max();  // guarded by the engine's mutex
    };
    std::shared_ptr<Tick> addTick(const Strand& strand, std::function<void()> run);
    // The tick's next time, replacing any earlier one; once it has come the tick runs once and is
    // forgotten until scheduled again.
    void schedule(Tick& tick, Clock::time_point when);
    // No more runs (one already handed to the strand still comes; `run` guards against that).
    void removeTick(const std::shared_ptr<Tick>& tick);

    // Timer wakes so far (each one runs every tick then due), for measuring.
    std::uint64_t wakes() const { return core_->wakes.load(std::memory_order_relaxed); }

    // The packet phase the servers of this process share (see PacketPhase.h).
    PacketPhase& phase() { return core_->phase; }

    // The I/O threads' count for a new engine: TIDEWARDEN_ENGINE_THREADS (1 to the cores), else 1.
    static std::size_t poolSize();

private:
    // What the I/O threads hold: it outlives the engine object when the last reference goes on an
    // I/O thread (the threads then finish the lingering work and end by themselves).
    struct Core {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
        std::vector<std::thread> threads;
        std::vector<std::thread::id> threadIds;
        std::unique_ptr<TickTimer> timer;
        bool tickValid = false;
        std::mutex mutex;  // guards the ticks and their times, armedFor, waiting and inBatch
        std::vector<std::shared_ptr<Tick>> ticks;
        Clock::time_point armedFor = Clock::time_point::max();
        bool waiting = false;
        // The ticks of a wake are on their way: the times they schedule are noted, and the timer
        // is set once, when the wake's work is through.
        bool inBatch = false;
        PacketPhase phase;
        std::atomic<std::uint64_t> wakes{0};
        explicit Core(int concurrency) : io(concurrency) {}
    };

    ServerEngine();
    // With the mutex held: sets the timer for the earliest due tick (nothing while none is due).
    static void rearm(Core& core);
    static void waitForTick(const std::shared_ptr<Core>& core);
    static void fire(const std::shared_ptr<Core>& core);
    // With the mutex held: the timer for the earliest tick, and a wait on it.
    static void arm(const std::shared_ptr<Core>& core);

    std::shared_ptr<Core> core_;
};

}  // namespace tidewarden::server
