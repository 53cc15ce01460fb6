// The packet phase the servers of one process share: the first stream's mark holds while its
// owner renews it, and passes to another stream only once it has gone stale.

#include "net/server/PacketPhase.h"

#include <gtest/gtest.h>

namespace tidewarden::server {
namespace {

using namespace std::chrono_literals;

PhaseMark markAt(std::uint64_t residue) {
    PhaseMark mark;
    mark.rate = 48000.0;
    mark.period = 480;
    mark.block = 256;
    mark.count = 4096;
    mark.ns = 1;
    mark.residue = residue;
    return mark;
}

TEST(PacketPhase, TheFirstStreamsMarkHoldsUntilItGoesStale) {
    PacketPhase phase;
    const int first = 0, second = 0;
    const PacketPhase::TimePoint t0{1s};
    EXPECT_FALSE(phase.current(t0)) << "no stream yet";

    phase.offer(&first, markAt(64), t0);
    phase.offer(&second, markAt(320), t0 + 10ms);  // refused: the first's is fresh
    ASSERT_TRUE(phase.current(t0 + 20ms));
    EXPECT_EQ(phase.current(t0 + 20ms)->residue, 64u);

    phase.offer(&first, markAt(64), t0 + 50ms);  // renewed by its owner
    phase.offer(&second, markAt(320), t0 + 100ms);
    EXPECT_EQ(phase.current(t0 + 100ms)->residue, 64u);

    // The first stream stopped renewing: its mark is gone, and the next offer takes its place.
    EXPECT_FALSE(phase.current(t0 + 50ms + PacketPhase::kFresh));
    phase.offer(&second, markAt(320), t0 + 50ms + PacketPhase::kFresh);
    EXPECT_EQ(phase.current(t0 + 60ms + PacketPhase::kFresh)->residue, 320u);
}

TEST(PacketPhase, OnlyStreamsOfTheSameRateAndPacketShareAPhase) {
    const auto mark = markAt(0);
    struct Case {
        double rate;
        std::uint64_t period;
        bool fits;
    };
    for (const auto& c :
         {Case{48000.0, 480, true}, Case{44100.0, 441, false}, Case{48000.0, 441, false}, Case{96000.0, 960, false}})
        EXPECT_EQ(mark.fits(c.rate, c.period), c.fits) << c.rate << " Hz, " << c.period << " frames";
}

}  // namespace
}  // namespace tidewarden::server
