#include "net/server/ServerEngine_linux.h"

#include "base/ThreadName.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace tidewarden::server {

namespace {

std::mutex engineMutex;                     // guards `currentEngine`
std::weak_ptr<ServerEngine> currentEngine;  // the process's engine while any server holds it

}  // namespace

std::size_t ServerEngine::poolSize() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (const char* text = std::getenv("TIDEWARDEN_ENGINE_THREADS")) {
        char* end = nullptr;
        const long wanted = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && wanted >= 1) return std::min(static_cast<std::size_t>(wanted), cores);
    }
    return 1;
}

std::shared_ptr<ServerEngine> ServerEngine::acquire() {
    std::lock_guard lock(engineMutex);
    if (auto engine = currentEngine.lock()) return engine;
    std::shared_ptr<ServerEngine> engine(new ServerEngine());
    currentEngine = engine;
    return engine;
}

ServerEngine::ServerEngine() {
    const std::size_t threads = poolSize();
    // One thread: Asio may leave out the locking that several threads on one io_context need.
    core_ = std::make_shared<Core>(threads == 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT);
    core_->timer = std::make_unique<TickTimer>(core_->io);
    core_->tickValid = core_->timer->valid();
    for (std::size_t i = 0; i < threads; ++i) {
        core_->threads.emplace_back([core = core_] {
            base::nameThisThread("tw-server");
            core->io.run();
        });
        core_->threadIds.push_back(core_->threads.back().get_id());
    }
}

ServerEngine::~ServerEngine() {
    {
        std::lock_guard lock(core_->mutex);
        core_->ticks.clear();
    }
    // The timer's wait is the engine's own work: closing it (on an I/O thread, where it is
    // waited on) and dropping the guard lets run() return once the servers' lingering closes are
    // through.
    asio::post(core_->io, [core = core_] {
        std::lock_guard lock(core->mutex);
        core->timer->close();
    });
    core_->guard.reset();
    if (onEngineThread()) {
        for (auto& thread : core_->threads) thread.detach();  // they end by themselves, holding the core
    } else {
        for (auto& thread : core_->threads) thread.join();
    }
}

bool ServerEngine::onEngineThread() const {
    const auto self = std::this_thread::get_id();
    return std::find(core_->threadIds.begin(), core_->threadIds.end(), self) != core_->threadIds.end();
}

std::shared_ptr<ServerEngine::Tick> ServerEngine::addTick(const Strand& strand, std::function<void()> run) {
    auto tick = std::make_shared<Tick>(strand, std::move(run));
    std::lock_guard lock(core_->mutex);
    core_->ticks.push_back(tick);
    return tick;
}

void ServerEngine::schedule(Tick& tick, Clock::time_point when) {
    std::lock_guard lock(core_->mutex);
    tick.when_ = when;
    if (!core_->inBatch) arm(core_);
}

void ServerEngine::removeTick(const std::shared_ptr<Tick>& tick) {
    std::lock_guard lock(core_->mutex);
    auto& ticks = core_->ticks;
    ticks.erase(std::remove(ticks.begin(), ticks.end(), tick), ticks.end());
    tick->when_ = Clock::time_point::max();
    if (!core_->inBatch) arm(core_);
}

void ServerEngine::arm(const std::shared_ptr<Core>& core) {
    rearm(*core);
    if (!core->waiting && core->armedFor != Clock::time_point::max()) waitForTick(core);
}

void ServerEngine::rearm(Core& core) {
    if (!core.tickValid) return;
    // The earliest tick, moved on to the last one due within kCoalesce of it: the servers of one
    // host finish their packets at the same block boundary, and their estimates of it differ by a
    // little, so the last estimate wakes them all once instead of each waking on its own.
    auto earliest = Clock::time_point::max();
    for (const auto& tick : core.ticks) earliest = std::min(earliest, tick->when_);
    auto wake = earliest;
    if (earliest != Clock::time_point::max())
        for (const auto& tick : core.ticks)
            if (tick->when_ <= earliest + kCoalesce) wake = std::max(wake, tick->when_);
    if (wake == core.armedFor) return;
    core.armedFor = wake;
    if (wake == Clock::time_point::max()) core.timer->disarm();
    else core.timer->setAt(wake);
}

void ServerEngine::waitForTick(const std::shared_ptr<Core>& core) {
    core->waiting = true;
    core->timer->asyncWait([core](bool readable) {
        if (readable) fire(core);
        else {
            std::lock_guard lock(core->mutex);
            core->waiting = false;
        }
    });
}

void ServerEngine::fire(const std::shared_ptr<Core>& core) {
    {
        std::lock_guard lock(core->mutex);
        core->waiting = false;
        if (!core->timer->takeExpiry()) {
            // Set again after it became readable: the new time has not come yet.
            arm(core);
            return;
        }
        core->armedFor = Clock::time_point::max();  // it fired: whatever comes next sets it anew
        core->wakes.fetch_add(1, std::memory_order_relaxed);
        // Everything due by now (the group the timer was set for, and any that came due meanwhile),
        // each on its own strand: with one I/O thread they run in this same wake, one after another.
        const auto horizon = Clock::now();
        core->inBatch = false;
        for (const auto& tick : core->ticks) {
            if (tick->when_ > horizon) continue;
            tick->when_ = Clock::time_point::max();
            asio::post(tick->strand_, [tick] { tick->run_(); });
            core->inBatch = true;
        }
        if (!core->inBatch) {
            arm(core);
            return;
        }
    }
    // Posted after the ticks: with one I/O thread it runs once they all have scheduled their next
    // time, so the timer is programmed once for the wake. With more threads it may come earlier,
    // and the ticks still running then set the timer themselves.
    asio::post(core->io, [core] {
        std::lock_guard lock(core->mutex);
        core->inBatch = false;
        arm(core);
    });
}

}  // namespace tidewarden::server
