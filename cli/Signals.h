#pragma once

namespace tidewarden::cli {

// SIGINT and SIGTERM set a flag instead of ending the process, so the program can send every
// phone its Stop and close cleanly. SIGPIPE is ignored (a closed pipe is an error result).
void installStopSignals();
bool stopRequested();

}  // namespace tidewarden::cli
