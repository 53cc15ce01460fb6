#pragma once

// Simulated clocks around the real PlayoutBuffer (controller and resampler included): a sender
// whose 48 kHz runs `ppm` fast or slow against the player's device, its 10 ms packets delivered
// with a chosen jitter, and a device that takes 10 ms blocks on its own clock while it holds
// deviceSeconds of earlier output. Channel 0 carries a ramp (the input frame number modulo 65536),
// which every resampler passes nearly unchanged, so each block played says which input frame it
// is: the delay from the sender's ideal clock to the ear is measured independently of the player's
// own level reading.

#include "audio/PlayoutBuffer.h"

#include <cstdint>
#include <vector>

namespace tidewarden::test {

struct DriftScenario {
    double ppm = 0;  // the sender's clock against the device's
    double seconds = 60;
    double targetSeconds = 0.06;
    double deviceSeconds = 0.02;
    std::size_t channels = 1;
    audio::VariableResampler::Quality quality = audio::VariableResampler::Quality::linear;
    std::size_t burstPackets = 1;   // packets held back and delivered together
    double randomDelaySeconds = 0;  // each packet delayed by up to this (in order, as TCP keeps it)
    double stallEverySeconds = 0;   // a stall of stallSeconds this often (0: none)
    double stallSeconds = 0;
    unsigned seed = 1;
};

struct DriftTrace {
    std::uint64_t underruns = 0, overruns = 0;
    // From the ramp: the delay from the sender's ideal clock to the ear, minus the target in force
    // (network delays add to it); worst
    // after `warmupSeconds` (absolute value), and the time after which it stays within 1 ms of
    // where it ends up.
    double worstDelayError = 0;
    double settleSeconds = 0;
    // The player's own reading (device included) minus the target, one-second means: worst after
    // the warm-up.
    double worstLevelError = 0;
    // Corrections: the largest magnitude over the whole run, and the range after the warm-up.
    double maxAbsCorrection = 0, minCorrectionAfter = 0, maxCorrectionAfter = 0;
    double learnedDrift = 0;  // the controller's drift at the end
    std::size_t delayReadings = 0;
};

DriftTrace simulateDrift(const DriftScenario& scenario, double warmupSeconds);

}  // namespace tidewarden::test
