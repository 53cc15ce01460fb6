// Audio packet encoding against a memcpy of the same payload bytes, measured in the same run.
// The server encodes every packet once per variant on its 5 ms tick; the float path should be
// close to a plain copy, the 24-bit path within a few copies.
#include "net/protocol/ProtocolAudio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

using namespace tidewarden::protocol;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kFrames = 480;
constexpr int kRounds = 41;
constexpr int kPerRound = 400;

// The machine is shared with other builds: the fastest round is the one least disturbed.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

template <typename F>
double nsPerCall(F&& f) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kPerRound;
}

struct Case {
    const char* name;
    std::uint8_t channels;
    SampleFormat format;
    double target;  // encode time / memcpy time
};

bool run(const Case& c) {
    const std::size_t count = std::size_t{kFrames} * c.channels;
    const std::size_t payloadBytes = audioHeaderSize + count * bytesPerSample(c.format);

    std::vector<float> samples(count);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& s : samples) s = dist(rng);
    std::vector<std::uint8_t> src(payloadBytes, 0x5A), dst(payloadBytes);
    std::vector<std::uint8_t> out;
    out.reserve(headerSize + payloadBytes);
    const bool int24 = c.format == SampleFormat::Int24;

    std::uint64_t sequence = 0;
    const auto encode = [&] {
        out.clear();
        const AudioHeader h{sequence, sequence * kFrames, kFrames};
        if (int24) encodeAudioInt24(out, 1, h, c.channels, samples.data());
        else encodeAudio(out, 1, h, c.channels, samples.data());
        ++sequence;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    };
    const auto copy = [&] {
        std::memcpy(dst.data(), src.data(), payloadBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    };

    for (int i = 0; i < 2000; ++i) {  // warm caches and clocks
        encode();
        copy();
    }
    std::vector<double> encodeNs, copyNs;
    for (int r = 0; r < kRounds; ++r) {  // interleaved, so both see the same machine load
        copyNs.push_back(nsPerCall(copy));
        encodeNs.push_back(nsPerCall(encode));
    }
    const double e = best(encodeNs), m = best(copyNs), ratio = e / m;
    const bool pass = ratio <= c.target;
    std::printf("%-26s payload %6zu B  encode %8.1f ns  memcpy %7.1f ns  ratio %5.2fx  (target <= %.1fx)  %s\n", c.name,
                payloadBytes, e, m, ratio, c.target, pass ? "PASS" : "MISS");
    return pass;
}

}  // namespace

int main() {
    const Case cases[] = {
        {"float 480 x 2 channels", 2, SampleFormat::Float32, 1.5},
        {"float 480 x 12 channels", 12, SampleFormat::Float32, 1.5},
        {"int24 480 x 2 channels", 2, SampleFormat::Int24, 8.0},
        {"int24 480 x 12 channels", 12, SampleFormat::Int24, 8.0},
    };
    bool all = true;
    for (const Case& c : cases) all = run(c) && all;
    std::printf("protocol audio encoding: %s\n", all ? "PASS" : "MISS");
    return 0;
}
