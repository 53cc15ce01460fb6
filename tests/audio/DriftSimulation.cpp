#include "tests/audio/DriftSimulation.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace tidewarden::test {
namespace {

constexpr double kRate = 48000;
constexpr std::size_t kPacketFrames = 480;
constexpr std::size_t kBlockFrames = 480;
constexpr double kWrap = 65536;

// Unwraps a ramp value read back from the output to the input frame number nearest `expected`.
double unwrap(double value, double expected) {
    const double offset = std::remainder(value - std::fmod(expected, kWrap), kWrap);
    return expected + offset;
}

}  // namespace

DriftTrace simulateDrift(const DriftScenario& s, double warmupSeconds) {
    audio::PlayoutBuffer::Settings settings;
    settings.sampleRate = kRate;
    settings.channels = s.channels;
    settings.targetSeconds = s.targetSeconds;
    settings.quality = s.quality;
    audio::PlayoutBuffer player(settings);

    const double senderRate = kRate * (1.0 + s.ppm * 1e-6);
    const double packetSeconds = static_cast<double>(kPacketFrames) / senderRate;
    std::mt19937 random(s.seed);
    std::uniform_real_distribution<double> delay(0.0, s.randomDelaySeconds);

    // When packet k reaches the player: complete at (k + 1) packets of the sender's clock, held
    // until its burst is complete, delayed at random, behind any stall, never before the previous.
    double previousArrival = 0;
    const auto arrivalOf = [&](std::uint64_t k) {
        const std::uint64_t burstEnd = (k / s.burstPackets + 1) * s.burstPackets;
        double t = static_cast<double>(burstEnd) * packetSeconds;
        if (s.randomDelaySeconds > 0) t += delay(random);
        if (s.stallEverySeconds > 0) {
            const double into = std::fmod(t, s.stallEverySeconds);
            if (t > s.stallEverySeconds && into < s.stallSeconds) t += s.stallSeconds - into;
        }
        previousArrival = std::max(previousArrival, t);
        return previousArrival;
    };

    std::vector<float> packet(kPacketFrames * s.channels, 0.0f), block(kBlockFrames * s.channels);
    DriftTrace trace;
    trace.minCorrectionAfter = 1;
    trace.maxCorrectionAfter = -1;
    std::uint64_t k = 0, j = 0;
    double nextArrival = arrivalOf(0);
    double position = 0;  // input frame of the last block's first output frame
    bool havePosition = false;
    double levelSum = 0;
    struct Delay {
        double at, error;
    };
    std::vector<Delay> delays;
    std::size_t levelCount = 0;
    while (static_cast<double>(j) * kBlockFrames / kRate < s.seconds) {
        const double renderAt = static_cast<double>(j) * kBlockFrames / kRate;
        if (nextArrival <= renderAt) {
            for (std::size_t f = 0; f < kPacketFrames; ++f)
                packet[f * s.channels] =
                    static_cast<float>(std::fmod(static_cast<double>(k * kPacketFrames + f), kWrap));
            player.push(packet.data(), kPacketFrames, nextArrival);
            nextArrival = arrivalOf(++k);
            continue;
        }
        player.render(block.data(), kBlockFrames, s.deviceSeconds, renderAt);
        ++j;
        const auto stats = player.stats();
        trace.maxAbsCorrection = std::max(trace.maxAbsCorrection, std::abs(stats.correction));
        const bool warm = renderAt >= warmupSeconds;
        if (warm) {
            trace.minCorrectionAfter = std::min(trace.minCorrectionAfter, stats.correction);
            trace.maxCorrectionAfter = std::max(trace.maxCorrectionAfter, stats.correction);
            levelSum += stats.levelSeconds - stats.targetSeconds;
            if (++levelCount * kBlockFrames >= kRate) {
                trace.worstLevelError =
                    std::max(trace.worstLevelError, std::abs(levelSum / static_cast<double>(levelCount)));
                levelSum = 0;
                levelCount = 0;
            }
        }
        if (!stats.playing) {
            havePosition = false;
            continue;
        }
        // Two frames of the block must agree on where it lies (one near the ramp's wrap does not).
        const double expected =
            havePosition ? position + kBlockFrames : static_cast<double>(k * kPacketFrames) - s.targetSeconds * kRate;
        const double first = unwrap(block[0], expected);
        const double middle = unwrap(block[kBlockFrames / 2 * s.channels], first + kBlockFrames / 2.0);
        if (std::abs(middle - first - kBlockFrames / 2.0) > 2.0) continue;
        position = first;
        havePosition = true;
        const double error = renderAt + s.deviceSeconds - position / senderRate - stats.targetSeconds;
        ++trace.delayReadings;
        delays.push_back({renderAt, error});
        if (warm) trace.worstDelayError = std::max(trace.worstDelayError, std::abs(error));
    }
    // Settled: within 1 ms of where the delay ends up (the mean of the last tenth of the run; the
    // band-limited filter adds a constant millisecond or so of its own).
    const std::size_t tail = delays.size() - delays.size() / 10;
    double end = 0;
    for (std::size_t i = tail; i < delays.size(); ++i)
        end += delays[i].error / static_cast<double>(delays.size() - tail);
    for (const auto& d : delays)
        if (std::abs(d.error - end) > 0.001) trace.settleSeconds = d.at;
    const auto stats = player.stats();
    trace.underruns = stats.underruns;
    trace.overruns = stats.overruns;
    trace.learnedDrift = stats.drift;
    return trace;
}

}  // namespace tidewarden::test
