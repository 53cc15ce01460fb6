#pragma once

#include "cli/Findings.h"

#include <chrono>
#include <string>
#include <vector>

namespace tidewarden::cli {

// The mDNS responder: whether one answers, and what Tidewarden sources it shows on the network
// after browsing for `browse`.
std::vector<Finding> mdnsFindings(std::chrono::milliseconds browse);

// The sound server (PulseAudio, or PipeWire through its PulseAudio interface): which, its default
// output and rate; and JACK when it runs.
std::vector<Finding> soundFindings();

// The config folder `folder` and the pairing store in it: whether it can be written (made, for a
// folder not there yet) and how many phones are paired. Nothing is created or changed, and nothing
// of the store's keys is read out.
std::vector<Finding> storeFindings(const std::string& folder);

}  // namespace tidewarden::cli
