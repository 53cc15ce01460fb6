/*
 * Records a stop signal in a flag that nothing here clears, for the program to poll.
 */
#include "cli/Signals.h"

#include <csignal>

namespace tidewarden::cli {
namespace {

volatile std::sig_atomic_t stopFlag = 0;

extern "C" void onStopSignal(int) { stopFlag = 1; }

}  // namespace

void installStopSignals() {
    // Zeroed flags leave out SA_RESTART, so a signal can end a blocking call with EINTR.
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return stopFlag != 0; }

}  // namespace tidewarden::cli
