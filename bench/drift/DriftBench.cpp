// The player's clock-drift control, on simulated clocks through the real PlayoutBuffer: for several
// differences between the sender's clock and the device's, how long the delay takes to settle
// within 1 ms of the target, its worst deviation after the first 10 s (with random network delays
// the delay holds theirs too; the player's own level reading, one-second means, is the column
// beside it), the clock difference learned and the range of the ratio correction after 10 s. Then the cost of the band-limited variable-ratio resampler per 10 ms packet, as a share
// of the packet's own duration, against a plain copy of the same frames measured in the same run.
// Targets: worst deviation under 5 ms, no underrun or overrun, resampling under 5 % of real time at
// 7.1.4.

#include "audio/VariableResampler.h"
#include "tests/audio/DriftSimulation.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using tidewarden::audio::VariableResampler;
using tidewarden::test::DriftScenario;
using tidewarden::test::simulateDrift;
using Clock = std::chrono::steady_clock;

void settling() {
    std::printf("%-30s %9s %9s %9s %10s %9s %6s\n", "case", "settle s", "worst ms", "level ms", "drift ppm", "p-p ppm",
                "xruns");
    struct Case {
        const char* name;
        DriftScenario scenario;
    };
    const Case cases[] = {
        {"0 ppm", {.ppm = 0}},
        {"+50 ppm", {.ppm = 50}},
        {"-50 ppm", {.ppm = -50}},
        {"+300 ppm", {.ppm = 300}},
        {"-300 ppm", {.ppm = -300}},
        {"+800 ppm", {.ppm = 800}},
        {"+300 ppm, 40 ms latency", {.ppm = 300, .targetSeconds = 0.04, .deviceSeconds = 0.01}},
        {"+300 ppm, bursts of 3", {.ppm = 300, .burstPackets = 3}},
        {"-300 ppm, bursts of 8, 150ms", {.ppm = -300, .targetSeconds = 0.15, .burstPackets = 8}},
        {"-300 ppm, 0-20 ms jitter", {.ppm = -300, .randomDelaySeconds = 0.02}},
    };
    bool ok = true;
    for (const auto& c : cases) {
        DriftScenario s = c.scenario;
        s.seconds = 600;
        const auto t = simulateDrift(s, 10);
        const std::uint64_t xruns = t.underruns + t.overruns;
        std::printf("%-30s %9.1f %9.2f %9.2f %+10.1f %9.1f %6llu\n", c.name, t.settleSeconds, t.worstDelayError * 1e3,
                    t.worstLevelError * 1e3, t.learnedDrift * 1e6, (t.maxCorrectionAfter - t.minCorrectionAfter) * 1e6,
                    static_cast<unsigned long long>(xruns));
        ok = ok && xruns == 0 && t.worstLevelError < 0.005 && (s.randomDelaySeconds > 0 || t.worstDelayError < 0.005);
    }
    std::printf("target (worst < 5 ms, no underrun or overrun): %s\n\n", ok ? "met" : "MISSED");
}

void cost() {
    constexpr std::size_t kFrames = 480;
    constexpr int kPackets = 3000;  // 30 s of audio
    std::printf("%-10s %14s %14s %12s %8s\n", "channels", "copy us/pkt", "resample us/pkt", "ratio", "% of RT");
    bool ok = true;
    for (std::size_t ch : {std::size_t{2}, std::size_t{6}, std::size_t{8}, std::size_t{12}}) {
        std::vector<float> in(kFrames * ch), out((kFrames + 16) * ch), copy(in.size());
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
        const auto c0 = Clock::now();
        for (int p = 0; p < kPackets; ++p) {
            std::memcpy(copy.data(), in.data(), in.size() * sizeof(float));
            asm volatile("" : : "r"(copy.data()) : "memory");
        }
        const double copyUs = std::chrono::duration<double, std::micro>(Clock::now() - c0).count() / kPackets;
        tidewarden::audio::VariableResampler r(ch, tidewarden::audio::VariableResampler::Quality::sinc);
        const auto r0 = Clock::now();
        for (int p = 0; p < kPackets; ++p) {
            const double speed = 1.0 + 0.001 * std::sin(p * 0.01);
            std::size_t used = 0;
            while (used < kFrames) {
                const auto step =
                    r.process(in.data() + used * ch, kFrames - used, out.data(), kFrames + 16, speed, false);
                if (step.used == 0 && step.produced == 0) break;
                used += step.used;
            }
        }
        const double resampleUs = std::chrono::duration<double, std::micro>(Clock::now() - r0).count() / kPackets;
        const double share = resampleUs / 10000.0 * 100.0;
        std::printf("%-10zu %14.2f %14.1f %12.0f %7.2f%%\n", ch, copyUs, resampleUs, resampleUs / copyUs, share);
        if (ch == 12) ok = share < 5.0;
    }
    std::printf("target (7.1.4 under 5 %% of real time): %s\n", ok ? "met" : "MISSED");
}

}  // namespace

int main() {
    settling();
    cost();
    return 0;
}
