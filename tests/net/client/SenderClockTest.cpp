// The receiver's model of the computer's clock, on simulated clocks and a simulated network: a
// computer clock that runs fast or slow and starts anywhere, Pings once a second both ways, Audio
// packets every 10 ms that leave up to a packet late on the sender's tick, delays with a floor, a
// tail and two ways that may differ, one TCP stream that delivers in order. Every receiver joins a
// stream three days old, of a computer up for five. All time is simulated.

#include "net/client/SenderClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tidewarden::client {
namespace {

constexpr std::int64_t kUs = 1'000, kMs = 1'000'000, kSecond = 1'000'000'000;
constexpr std::uint64_t kFramesPerPacket = 480;
constexpr std::int64_t kPacketNs = 10 * kMs;
// The stream had been playing for three days when the receiver joined.
constexpr std::uint64_t kJoinPosition = 3ull * 86400 * 48000;

struct Scenario {
    std::string name;
    double ppm = 0.0;  // how much faster the computer's clock runs than ours
    std::int64_t forwardFloor = 1 * kMs, reverseFloor = 1 * kMs;
    // Most messages cross a quiet path (the floor and a short tail); busyShare meet a queue.
    std::int64_t quietMean = 50 * kUs;
    double busyShare = 0.1;
    std::int64_t busyMean = 2 * kMs;
    std::uint64_t seed = 1;
    std::int64_t duration = 60 * kSecond;
    // A stall: the computer-to-receiver way delivers nothing for a while, then everything at once.
    std::int64_t stallAt = -1, stallFor = 0;
    // The computer's clock jumps by stepBy at stepAt (it restarted) and its stream starts again at
    // position 0; resetOnStep: the receiver reconnects and calls reset() instead of finding it.
    std::int64_t stepAt = -1, stepBy = 0;
    bool resetOnStep = false;
    // The stream starts a new epoch at epochAt with epochPosition, on the same clock;
    // callResetPositions: the receiver is told and calls resetPositions().
    std::int64_t epochAt = -1;
    std::uint64_t epochPosition = 0;
    bool callResetPositions = false;
    // The latePing-th Ping of the computer is read latePingBy late, or never (dropLatePing).
    int latePing = -1;
    std::int64_t latePingBy = 0;
    bool dropLatePing = false;
};

// What the test knows and the model does not.
struct Truth {
    const Scenario& s;
    std::int64_t computerAtZero = 5 * 86400 * kSecond + 123'456'789;  // the computer's uptime

    std::int64_t computerAt(std::int64_t local) const {
        const std::int64_t step = s.stepAt >= 0 && local >= s.stepAt ? s.stepBy : 0;
        return computerAtZero + step + local + std::llround(static_cast<double>(local) * s.ppm * 1e-6);
    }
    std::int64_t localAt(std::int64_t computer, bool afterStep) const {
        const std::int64_t step = afterStep ? s.stepBy : 0;
        return std::llround(static_cast<double>(computer - computerAtZero - step) / (1.0 + s.ppm * 1e-6));
    }
    std::int64_t offsetAt(std::int64_t local) const { return local - computerAt(local); }
};

struct Message {
    enum Kind { ping, pong, audio } kind;
    std::int64_t sent = 0;     // our clock (the truth's reference)
    std::int64_t arrived = 0;  // our clock
    std::int64_t value = 0;    // ping: the computer's clock; pong: when we sent our Ping
    std::uint64_t position = 0;
    std::int64_t due = 0;  // audio: the computer-clock time its position was due (the true send time)
    bool afterStep = false;
    bool dropped = false;
};

struct Sample {
    std::int64_t at = 0;
    std::optional<std::int64_t> offsetError, sendError, bound;
    bool locked = false;
};

struct Outcome {
    std::vector<Sample> samples;
    std::uint64_t steps = 0, newEpochs = 0;
    std::optional<double> skew;
    std::int64_t worstRoundTrip = 0;  // largest |toLocalNs(toComputerNs(t)) - t|
    // The offset's error every 100 ms, so that two runs can be compared at the same moments.
    std::vector<std::optional<std::int64_t>> probes;
};

constexpr std::int64_t kProbeEvery = 100 * kMs;

class Network {
public:
    Network(const Scenario& s) : s_(s), rng_(s.seed) {}
    std::int64_t delay(std::int64_t floor) {
        // Most messages meet a nearly empty path; some a queue with a long tail.
        const bool busy = uniform(rng_) < s_.busyShare;
        std::exponential_distribution<double> tail(1.0 / static_cast<double>(busy ? s_.busyMean : s_.quietMean));
        return floor + static_cast<std::int64_t>(tail(rng_));
    }
    std::int64_t upTo(std::int64_t limit) {
        return static_cast<std::int64_t>(uniform(rng_) * static_cast<double>(limit));
    }

private:
    const Scenario& s_;
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> uniform{0.0, 1.0};
};

// Every message the computer sends the receiver, in the order they arrive.
std::vector<Message> messages(const Scenario& s, const Truth& truth) {
    Network net(s);
    std::vector<Message> out;
    const bool stepped = s.stepAt >= 0;
    // The computer's Pings, once a second on its clock, and the Pongs to ours.
    int pingIndex = 0;
    for (std::int64_t t = 700 * kMs; t < s.duration; t += kSecond, ++pingIndex) {
        Message m{Message::ping, t, 0, truth.computerAt(t)};
        m.afterStep = stepped && t >= s.stepAt;
        m.dropped = pingIndex == s.latePing && s.dropLatePing;
        out.push_back(m);
    }
    for (std::int64_t t = 300 * kMs; t < s.duration; t += kSecond) {
        // Our Ping crosses, the computer's network thread wakes and answers, the Pong comes back.
        const std::int64_t answered = t + net.delay(s.reverseFloor) + net.upTo(200 * kUs);
        out.push_back({Message::pong, answered, 0, t});
    }
    // Audio: each packet due on the computer's clock at the stream's pace, sent up to a packet late.
    struct Segment {
        std::int64_t from, to;
        std::uint64_t position;
        bool afterStep;
    };
    std::vector<Segment> segments;
    const std::int64_t cut = stepped ? s.stepAt : s.epochAt;
    if (cut >= 0) {
        segments.push_back({0, cut, kJoinPosition, false});
        segments.push_back({cut, s.duration, stepped ? 0 : s.epochPosition, stepped});
    } else {
        segments.push_back({0, s.duration, kJoinPosition, false});
    }
    for (const auto& seg : segments) {
        const std::int64_t start = truth.computerAt(seg.from);
        for (std::uint64_t k = 0;; ++k) {
            const std::int64_t due = start + static_cast<std::int64_t>(k) * kPacketNs;
            const std::int64_t local = truth.localAt(due, seg.afterStep);
            if (local >= seg.to) {
                break;
            }
            Message m{Message::audio, local + net.upTo(kPacketNs), 0, 0};
            m.position = seg.position + k * kFramesPerPacket;
            m.due = due;
            m.afterStep = seg.afterStep;
            out.push_back(m);
        }
    }
    // One TCP stream: in order of sending, none before the one ahead of it, nothing during a stall.
    std::stable_sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.sent < b.sent; });
    std::int64_t previous = 0;
    pingIndex = 0;
    for (auto& m : out) {
        std::int64_t at = std::max(m.sent + net.delay(s.forwardFloor), previous + 1 * kUs);
        if (s.stallAt >= 0 && at >= s.stallAt && at < s.stallAt + s.stallFor) {
            at = s.stallAt + s.stallFor;
        }
        m.arrived = previous = at;
        // A Ping read late by a busy receiver: only its own reading is late.
        if (m.kind == Message::ping && pingIndex++ == s.latePing) {
            m.arrived += s.latePingBy;
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.arrived < b.arrived; });
    return out;
}

Outcome simulate(const Scenario& s) {
    const Truth truth{s};
    SenderClock clock;
    Outcome run;
    bool reconnected = false;
    for (const auto& m : messages(s, truth)) {
        while (static_cast<std::int64_t>(run.probes.size()) * kProbeEvery < m.arrived) {
            const std::int64_t at = static_cast<std::int64_t>(run.probes.size()) * kProbeEvery;
            const auto offset = clock.offsetNs(at);
            run.probes.push_back(offset ? std::optional(*offset - truth.offsetAt(at)) : std::nullopt);
        }
        if (m.dropped) {
            continue;
        }
        if (s.resetOnStep && m.arrived >= s.stepAt) {
            if (!m.afterStep && m.kind != Message::pong) {
                continue;  // the old connection is gone
            }
            if (!reconnected) {
                clock.reset();
                reconnected = true;
            }
        }
        if (s.callResetPositions && m.kind == Message::audio && m.position == s.epochPosition) {
            clock.resetPositions();
        }
        switch (m.kind) {
            case Message::ping: clock.addComputerPing(m.value, m.arrived); break;
            case Message::pong: EXPECT_TRUE(clock.addRoundTrip(m.value, m.arrived)); break;
            case Message::audio:
                if (clock.addPacket(m.position, m.arrived) == SenderClock::PacketResult::newEpoch) {
                    ++run.newEpochs;
                }
                break;
        }
        Sample sample;
        sample.at = m.arrived;
        if (const auto offset = clock.offsetNs(m.arrived)) {
            sample.offsetError = *offset - truth.offsetAt(m.arrived);
            const auto back = clock.toLocalNs(*clock.toComputerNs(m.arrived));
            run.worstRoundTrip = std::max(run.worstRoundTrip, std::abs(*back - m.arrived));
        }
        if (m.kind == Message::audio) {
            if (const auto sent = clock.sentAtComputerNs(m.position)) {
                sample.sendError = *sent - m.due;
            }
        }
        sample.bound = clock.errorBoundNs(m.arrived);
        sample.locked = clock.locked();
        run.samples.push_back(sample);
    }
    run.steps = clock.steps();
    run.skew = clock.skew();
    return run;
}

// The largest |error| among the samples in [from, to) that have one; -1 when none has.
std::int64_t worst(const Outcome& run, std::optional<std::int64_t> Sample::*error, std::int64_t from,
                   std::int64_t to = INT64_MAX) {
    std::int64_t largest = -1;
    for (const auto& sample : run.samples) {
        if (sample.at >= from && sample.at < to && sample.*error) {
            largest = std::max(largest, std::abs(*(sample.*error)));
        }
    }
    return largest;
}

// The first time from which every sample is locked; nullopt when the run ends unlocked.
std::optional<std::int64_t> lockedFrom(const Outcome& run, std::int64_t after = 0) {
    std::optional<std::int64_t> since;
    for (const auto& sample : run.samples) {
        if (sample.at < after) {
            continue;
        }
        if (!sample.locked) {
            since.reset();
        } else if (!since) {
            since = sample.at;
        }
    }
    return since;
}

// Prints what a case measured beside its bound (values in `unit`).
void report(const std::string& name, const char* what, double measured, double bound, const char* unit = "us") {
    std::printf("[ measured ] %-34s %-34s %8.1f %s (bound %.0f)\n", name.c_str(), what, measured, unit, bound);
}

double us(std::int64_t ns) { return static_cast<double>(ns) / 1e3; }

// The value below which `fraction` of the errors in [from, to) lie (by size).
std::int64_t percentile(const Outcome& run, std::optional<std::int64_t> Sample::*error, double fraction,
                        std::int64_t from, std::int64_t to = INT64_MAX) {
    std::vector<std::int64_t> sizes;
    for (const auto& sample : run.samples) {
        if (sample.at >= from && sample.at < to && sample.*error) {
            sizes.push_back(std::abs(*(sample.*error)));
        }
    }
    if (sizes.empty()) {
        return -1;
    }
    const auto nth = sizes.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(sizes.size() - 1));
    std::nth_element(sizes.begin(), nth, sizes.end());
    return *nth;
}

// Send times on a quiet network, from `from` on: half within 100 us of the truth, all within 400 us.
// The envelope can be no closer than its luckiest packet, the one that left on a tick and met an
// empty path; over a window of 300 such packets, now and then none is closer than a few hundred us.
constexpr std::int64_t kSendMedianBound = 100 * kUs, kSendBound = 400 * kUs;

void expectQuietSendTimes(const Scenario& s, const Outcome& run, std::int64_t from) {
    const auto median = percentile(run, &Sample::sendError, 0.5, from);
    const auto all = worst(run, &Sample::sendError, from);
    report(s.name, "send time, median", us(median), us(kSendMedianBound));
    report(s.name, "send time, worst", us(all), us(kSendBound));
    EXPECT_GE(median, 0);
    EXPECT_LE(median, kSendMedianBound);
    EXPECT_LE(all, kSendBound);
}

struct ConvergenceCase;
template <typename Case>
const std::string& describe(const Case& c) {
    return c.name;
}
const std::string& describe(const ConvergenceCase& c);

// Test names from the cases' descriptions: "computer 300 ppm fast" -> "computer_300_ppm_fast".
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& param) {
    std::string name;
    for (const char ch : describe(param.param)) {
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            name += ch;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_') {
        name.pop_back();
    }
    return name;
}

// Failures name the case instead of dumping its bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// --- a receiver joins and stays ------------------------------------------------------------------

struct ConvergenceCase {
    Scenario scenario;
    std::int64_t offsetBound;  // around the bias a path with two different ways leaves
    std::int64_t sendMedianBound, sendBound;
    double skewBoundPpm;
};

Scenario named(std::string name, double ppm, std::uint64_t seed) {
    Scenario s;
    s.name = std::move(name);
    s.ppm = ppm;
    s.seed = seed;
    return s;
}

Scenario asymmetric(std::string name, double ppm, std::int64_t forward, std::int64_t reverse) {
    Scenario s = named(std::move(name), ppm, 7);
    s.forwardFloor = forward;
    s.reverseFloor = reverse;
    return s;
}

Scenario busy() {
    // A crowded wireless network: a third of the messages queue for 10 ms on average, and one
    // stuck behind another waits for it (one TCP stream).
    Scenario s = named("busy network, 300 ppm fast", 300, 8);
    s.quietMean = 300 * kUs;
    s.busyShare = 0.3;
    s.busyMean = 10 * kMs;
    return s;
}

const std::string& describe(const ConvergenceCase& c) { return c.scenario.name; }
void PrintTo(const ConvergenceCase& c, std::ostream* os) { *os << c.scenario.name; }

class SenderClockConvergence : public testing::TestWithParam<ConvergenceCase> {};

TEST_P(SenderClockConvergence, LocksInSecondsThenTracksTheOffsetTheRateAndTheSendTimes) {
    const auto& c = GetParam();
    const auto& s = c.scenario;
    const Outcome run = simulate(s);
    // Before the first Ping (0.7 s) nothing is known; locked at the fourth (3.7 s) and from then on.
    for (const auto& sample : run.samples) {
        if (sample.at < 700 * kMs) {
            EXPECT_FALSE(sample.offsetError || sample.sendError || sample.locked);
        }
    }
    const auto locked = lockedFrom(run);
    ASSERT_TRUE(locked);
    EXPECT_LE(*locked, 4 * kSecond);
    // The stated bound holds whenever locked, from the first seconds on.
    std::int64_t outside = 0;
    for (const auto& sample : run.samples) {
        if (sample.locked && std::abs(*sample.offsetError) > *sample.bound) {
            ++outside;
        }
    }
    EXPECT_EQ(outside, 0);
    // A path faster one way than the other shifts the offset by half the difference; nothing can see
    // that from one side.
    const std::int64_t bias = (s.forwardFloor - s.reverseFloor) / 2;
    std::int64_t offset = 0;
    for (const auto& sample : run.samples) {
        if (sample.at >= 10 * kSecond && sample.offsetError) {
            offset = std::max(offset, std::abs(*sample.offsetError - bias));
        }
    }
    report(s.name, "offset from 10 s (less the bias)", us(offset), us(c.offsetBound));
    EXPECT_LE(offset, c.offsetBound);
    ASSERT_TRUE(run.skew);
    const double skewError = std::abs(*run.skew * 1e6 + s.ppm);  // the offset falls as the computer runs fast
    report(s.name, "skew at 60 s", skewError, c.skewBoundPpm, "ppm");
    EXPECT_LE(skewError, c.skewBoundPpm);
    const auto median = percentile(run, &Sample::sendError, 0.5, 10 * kSecond);
    const auto all = worst(run, &Sample::sendError, 10 * kSecond);
    report(s.name, "send time from 10 s, median", us(median), us(c.sendMedianBound));
    report(s.name, "send time from 10 s, worst", us(all), us(c.sendBound));
    EXPECT_LE(median, c.sendMedianBound);
    EXPECT_LE(all, c.sendBound);
    EXPECT_LE(run.worstRoundTrip, 1);  // toLocalNs undoes toComputerNs
    EXPECT_EQ(run.steps, 0u);
    EXPECT_EQ(run.newEpochs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, SenderClockConvergence,
    testing::Values(
        ConvergenceCase{named("same rate", 0, 1), 150 * kUs, kSendMedianBound, kSendBound, 3},
        ConvergenceCase{named("computer 300 ppm fast", 300, 2), 150 * kUs, kSendMedianBound, kSendBound, 3},
        ConvergenceCase{named("computer 300 ppm slow", -300, 3), 150 * kUs, kSendMedianBound, kSendBound, 3},
        ConvergenceCase{named("computer 1000 ppm slow (slewed)", -1000, 4), 150 * kUs, kSendMedianBound, kSendBound, 3},
        ConvergenceCase{asymmetric("0.5 ms out, 3 ms back", -300, 500 * kUs, 3 * kMs), 150 * kUs, kSendMedianBound,
                        kSendBound, 3},
        ConvergenceCase{asymmetric("3 ms out, 0.5 ms back", 300, 3 * kMs, 500 * kUs), 150 * kUs, kSendMedianBound,
                        kSendBound, 3},
        ConvergenceCase{busy(), 1000 * kUs, 250 * kUs, 1000 * kUs, 10}),
    caseName<ConvergenceCase>);

// --- the stream starts a new epoch ---------------------------------------------------------------

class SenderClockEpoch : public testing::TestWithParam<Scenario> {};

TEST_P(SenderClockEpoch, SendTimesFollowTheNewPositionsWithinTwoSeconds) {
    const auto& s = GetParam();
    const Outcome run = simulate(s);
    EXPECT_EQ(run.newEpochs, s.callResetPositions ? 0u : 1u);
    // From its first packet, no send time mixes the epochs (that would be hours off): the first
    // ones are as far off as the sender's tick and the path make them.
    const auto first = worst(run, &Sample::sendError, s.epochAt, s.epochAt + 500 * kMs);
    report(s.name, "send time, first 0.5 s", us(first), us(15 * kMs));
    EXPECT_GE(first, 0);
    EXPECT_LE(first, 15 * kMs);
    expectQuietSendTimes(s, run, s.epochAt + 2 * kSecond);
    EXPECT_EQ(run.steps, 0u);
    EXPECT_LE(worst(run, &Sample::offsetError, 10 * kSecond), 150 * kUs);
}

INSTANTIATE_TEST_SUITE_P(Positions, SenderClockEpoch,
                         // A new epoch at 30 s; the receiver is told (it calls resetPositions()) or finds it.
                         testing::Values(Scenario{.name = "told, back to 0",
                                                  .ppm = 300,
                                                  .seed = 11,
                                                  .duration = 40 * kSecond,
                                                  .epochAt = 30 * kSecond,
                                                  .epochPosition = 0,
                                                  .callResetPositions = true},
                                         Scenario{.name = "back to 0",
                                                  .ppm = 300,
                                                  .seed = 11,
                                                  .duration = 40 * kSecond,
                                                  .epochAt = 30 * kSecond,
                                                  .epochPosition = 0},
                                         Scenario{.name = "an hour ahead",
                                                  .ppm = 300,
                                                  .seed = 11,
                                                  .duration = 40 * kSecond,
                                                  .epochAt = 30 * kSecond,
                                                  .epochPosition = kJoinPosition + 3600 * 48000 + 1}),
                         caseName<Scenario>);

// --- late Pings and a stall ----------------------------------------------------------------------

struct DisturbanceCase {
    std::string name;
    std::int64_t latePingBy, stallFor;
};

void PrintTo(const DisturbanceCase& c, std::ostream* os) { *os << c.name; }

class SenderClockDisturbance : public testing::TestWithParam<DisturbanceCase> {};

TEST_P(SenderClockDisturbance, LeavesTheEstimatesWhereTheyWere) {
    const auto& c = GetParam();
    Scenario s = named(c.name, -300, 21);
    s.duration = 50 * kSecond;
    Scenario twin = s;
    if (c.stallFor > 0) {
        s.stallAt = 30 * kSecond;
        s.stallFor = c.stallFor;
    } else {
        s.latePing = twin.latePing = 30;  // sent at 30.7 s
        s.latePingBy = c.latePingBy;
        twin.dropLatePing = true;  // the twin never gets it
    }
    const Outcome run = simulate(s), without = simulate(twin);
    // The offset at every moment from the disturbance on, against the run that never had it.
    ASSERT_EQ(run.probes.size(), without.probes.size());
    std::int64_t moved = 0;
    for (std::size_t i = 300; i < run.probes.size(); ++i) {
        ASSERT_TRUE(run.probes[i] && without.probes[i]);
        moved = std::max(moved, std::abs(*run.probes[i] - *without.probes[i]));
    }
    report(s.name, "offset moved (vs. without)", us(moved), us(20 * kUs));
    EXPECT_LE(moved, 20 * kUs);
    EXPECT_LE(worst(run, &Sample::offsetError, 10 * kSecond), 150 * kUs);
    // Send times hold through the stall and the late burst after it.
    expectQuietSendTimes(s, run, 10 * kSecond);
    EXPECT_EQ(run.steps, 0u);
    EXPECT_EQ(run.newEpochs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Outliers, SenderClockDisturbance,
                         testing::Values(DisturbanceCase{"a Ping read 50 ms late", 50 * kMs, 0},
                                         DisturbanceCase{"a Ping read 400 ms late", 400 * kMs, 0},
                                         DisturbanceCase{"a Ping read 5 s late", 5 * kSecond, 0},
                                         DisturbanceCase{"a 2 s stall", 0, 2 * kSecond}),
                         caseName<DisturbanceCase>);

// --- the offset steps ----------------------------------------------------------------------------

// Up for five days, then started again: its clock reads 40 s at our 30 s.
constexpr std::int64_t kRebooted = -5 * 86400 * kSecond + 10 * kSecond;

class SenderClockStep : public testing::TestWithParam<Scenario> {};

TEST_P(SenderClockStep, IsFoundAndConvergesAgainWithinSeconds) {
    const auto& s = GetParam();
    const Outcome run = simulate(s);
    EXPECT_EQ(run.steps, s.resetOnStep ? 0u : 1u);
    // The Pings after the step come at 30.7, 31.7, 32.7 (three that agree: the step) and 33.7 s.
    const auto locked = lockedFrom(run, s.stepAt + kSecond);
    ASSERT_TRUE(locked);
    EXPECT_LE(*locked - s.stepAt, 4 * kSecond);
    const auto offset = worst(run, &Sample::offsetError, s.stepAt + 10 * kSecond);
    report(s.name, "offset from 10 s after", us(offset), us(150 * kUs));
    EXPECT_LE(offset, 150 * kUs);
    expectQuietSendTimes(s, run, s.stepAt + 10 * kSecond);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SenderClockStep,
    // The computer's clock jumps at 30 s; the receiver finds it, or reconnects and calls reset().
    testing::Values(
        Scenario{.name = "the computer rebooted", .ppm = 300, .seed = 31, .stepAt = 30 * kSecond, .stepBy = kRebooted},
        Scenario{.name = "another computer, 3 s ahead",
                 .ppm = 300,
                 .seed = 31,
                 .stepAt = 30 * kSecond,
                 .stepBy = 3 * kSecond},
        Scenario{.name = "another computer, 300 ms behind",
                 .ppm = 300,
                 .seed = 31,
                 .stepAt = 30 * kSecond,
                 .stepBy = -300 * kMs},
        Scenario{.name = "reconnected: reset()",
                 .ppm = 300,
                 .seed = 31,
                 .stepAt = 30 * kSecond,
                 .stepBy = kRebooted,
                 .resetOnStep = true}),
    caseName<Scenario>);

// --- what it is told before it knows, and what cannot happen -------------------------------------

TEST(SenderClock, AnswersNothingItDoesNotKnowAndRefusesWhatCannotHappen) {
    SenderClock clock;
    const auto nothingKnown = [&] {
        EXPECT_FALSE(clock.locked());
        EXPECT_FALSE(clock.offsetNs(0) || clock.toComputerNs(0) || clock.toLocalNs(0));
        EXPECT_FALSE(clock.sentAtComputerNs(0) || clock.roundTripNs() || clock.skew() || clock.errorBoundNs(0));
    };
    nothingKnown();
    EXPECT_FALSE(clock.addRoundTrip(2 * kMs, 1 * kMs));  // back before it left
    EXPECT_FALSE(clock.roundTripNs());

    // One Ping and one packet give send times; the offset also needs a round trip.
    const std::int64_t computer = 1'000 * kSecond;
    EXPECT_EQ(clock.addComputerPing(computer, 5 * kSecond), SenderClock::PingResult::taken);
    EXPECT_FALSE(clock.sentAtComputerNs(48000));
    EXPECT_EQ(clock.addPacket(48000, 5 * kSecond + 2 * kMs), SenderClock::PacketResult::taken);
    const auto sent = clock.sentAtComputerNs(48000 + 480);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, computer + 2 * kMs + 10 * kMs);  // one packet later on the stream's timeline
    EXPECT_FALSE(clock.offsetNs(5 * kSecond));
    ASSERT_TRUE(clock.addRoundTrip(6 * kSecond, 6 * kSecond + 2 * kMs));
    EXPECT_EQ(clock.offsetNs(5 * kSecond), 5 * kSecond - computer - 1 * kMs);
    EXPECT_FALSE(clock.locked());  // one Ping is not a line

    // Our clock cannot go back, nor stand still between two Pings.
    EXPECT_EQ(clock.addComputerPing(computer + kSecond, 5 * kSecond), SenderClock::PingResult::ignored);
    EXPECT_EQ(clock.addComputerPing(computer + kSecond, 4 * kSecond), SenderClock::PingResult::ignored);

    clock.reset();
    nothingKnown();
}

}  // namespace
}  // namespace tidewarden::client
