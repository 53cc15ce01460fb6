/*
 * Feeds byte sequences to StreamParser and compares what next() hands out and what error() reports
 * with known frames. frame() and header() build raw input with header values of the test's
 * choosing, while drainAll() takes whatever is ready and leaves a partial frame inside the parser.
 * The tests cover frames split over feeds or packed into one, the payload limit, refusal once a
 * header is complete, and the failed state that follows a refusal.
 */
#include "net/protocol/ProtocolMessages.h"
#include "net/protocol/ProtocolParser.h"

#include "tests/net/protocol/ProtocolTestBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace tidewarden::protocol;
using protocol_test::Bytes;
using protocol_test::concat;
using protocol_test::hex;

namespace {

// A raw frame with any header values, for frames no encoder would write.
Bytes frame(std::uint8_t type, std::uint32_t epoch, const Bytes& payload, std::uint8_t version = 1,
            std::uint8_t revision = 2, std::uint8_t reserved = 0) {
    // The first four bytes are "TDWN" in ASCII. Eight single bytes come first, then the epoch at
    // offset 8 and the length at offset 12, which makes 16 header bytes.
    Bytes out = {0x54, 0x44, 0x57, 0x4E, version, revision, type, reserved};
    put32(out, epoch);
    // The length is taken from the payload, so it always agrees with what follows; a header
    // claiming a false length has to come from header().
    put32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Only the 16 header bytes, so the length can claim any amount without a payload being built. The
// magic must have at least four characters; epoch and reserved stay zero.
Bytes header(std::uint8_t version, std::uint32_t length, const char* magic = "TDWN") {
    Bytes out(headerSize, 0);
    std::copy(magic, magic + 4, out.begin());
    out[4] = version;
    out[5] = 2;
    out[6] = 1;
    // The length fills offsets 12 to 15, so it is not known until the header's last byte arrives.
    store32(&out[12], length);
    return out;
}

// Ends at the first empty result. Bytes of an unfinished frame stay in the parser, so a later feed
// can complete it and a second call picks it up.
std::vector<Message> drainAll(StreamParser& parser) {
    std::vector<Message> out;
    while (auto m = parser.next()) out.push_back(std::move(*m));
    return out;
}

// Uses EXPECT rather than ASSERT, so one bad message reports each differing field instead of
// stopping at the first.
void expectSame(const Message& a, const Message& b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.reserved, b.reserved);
    EXPECT_EQ(a.epoch, b.epoch);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.payload, b.payload);
}

}  // namespace

TEST(StreamParser, NewParserHasNothingThenDeliversAFedFrame) {
    StreamParser parser;
    EXPECT_EQ(parser.error(), ParseError::None);
    EXPECT_FALSE(parser.next().has_value());
    Bytes out;
    encodePing(out, 42);
    ASSERT_TRUE(parser.feed(out));
    auto m = parser.next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, MessageType::Ping);
    EXPECT_EQ(decodePingPong(m->payload), 42u);
    EXPECT_FALSE(parser.next().has_value());
}

TEST(StreamParser, FrameFedOneByteAtATimeArrivesWithItsLastByte) {
    Bytes out;
    encodeHello(out, Hello{Role::phone, Capability::int24, "Phone"});
    StreamParser parser;
    // Stops one byte short of the end. The empty results must continue past i = 15, where the
    // header is complete but the payload is not.
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        ASSERT_TRUE(parser.feed(&out[i], 1)) << "byte " << i;
        ASSERT_FALSE(parser.next().has_value()) << "message before its last byte, at " << i;
    }
    ASSERT_TRUE(parser.feed(&out.back(), 1));
    auto m = parser.next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->type, MessageType::Hello);
    // The length field counts the payload alone, so the header size is taken off.
    EXPECT_EQ(m->length, out.size() - headerSize);
    EXPECT_EQ(m->payload, Bytes(out.begin() + headerSize, out.end()));
    EXPECT_FALSE(parser.next().has_value());
}

TEST(StreamParser, TwoFramesAndHalfAThirdInOneFeed) {
    const Bytes a = frame(6, 0, hex("00 00 00 00 00 00 00 01"));
    const Bytes b = frame(5, 9, hex("00 00 00 02 00 00 00 00"));
    const Bytes c = frame(4, 9, Bytes(300, 0x5A));
    // The third frame has 16 + 300 = 316 bytes, so the cut at 158 falls 142 bytes into its
    // payload, after its header has already been taken in.
    const std::size_t half = c.size() / 2;
    StreamParser parser;
    Bytes first = concat({a, b, Bytes(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(half))});
    ASSERT_TRUE(parser.feed(first));
    auto got = drainAll(parser);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, MessageType::Ping);
    EXPECT_EQ(got[1].type, MessageType::Status);
    EXPECT_EQ(got[1].epoch, 9u);
    ASSERT_TRUE(parser.feed(c.data() + half, c.size() - half));
    got = drainAll(parser);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, MessageType::Audio);
    EXPECT_EQ(got[0].payload, Bytes(300, 0x5A));
}

TEST(StreamParser, HeaderFieldsAreDeliveredAsReceived) {
    StreamParser parser;
    // The first frame has no payload and must end right after its header; the second one shows
    // that the parser finds the next frame at the correct place.
    ASSERT_TRUE(parser.feed(concat({frame(12, 0xCAFEF00D, {}, 1, 7, 0xFF), frame(0, 0, hex("01 02 03"))})));
    auto got = drainAll(parser);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].version, 1);
    EXPECT_EQ(got[0].revision, 7);
    EXPECT_EQ(static_cast<int>(got[0].type), 12);  // unknown types are not the parser's business
    EXPECT_EQ(got[0].reserved, 0xFF);
    EXPECT_EQ(got[0].epoch, 0xCAFEF00Du);
    EXPECT_EQ(got[0].length, 0u);
    EXPECT_TRUE(got[0].payload.empty());
    EXPECT_EQ(got[1].payload, hex("01 02 03"));
}

TEST(StreamParser, LargestPayloadIsAccepted) {
    Bytes big(maxPayload);
    // Since 7 is odd, the pattern repeats only every 256 bytes, so a piece stored a few bytes out
    // of place would not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    StreamParser parser;
    const Bytes f = frame(4, 1, big);
    // These 9000 bytes hold the header and 8984 payload bytes, so the parser has to keep a large
    // partial payload between feeds.
    ASSERT_TRUE(parser.feed(f.data(), 9000));
    EXPECT_FALSE(parser.next().has_value());
    ASSERT_TRUE(parser.feed(f.data() + 9000, f.size() - 9000));
    auto m = parser.next();
    ASSERT_TRUE(m.has_value());
    // The limit is inclusive: 65536 passes here, and 65537 is refused in the next test.
    EXPECT_EQ(m->length, 65536u);
    EXPECT_EQ(m->payload, big);
}

// Refusals decided by the 16 header bytes alone: no payload byte is ever sent.
TEST(StreamParser, BadHeadersFailAsSoonAsTheHeaderIsComplete) {
    struct Case {
        const char* label;
        Bytes head;
        ParseError error;
    };
    // A case that breaks two rules pins the order of the checks. The largest length would wrap to
    // 15 if the 16 header bytes were added to it in 32 bits, so it also guards the size
    // comparison.
    const Case cases[] = {
        {"bad magic", header(1, 8, "TDWX"), ParseError::BadMagic},
        {"lower-case magic", header(1, 8, "tdwn"), ParseError::BadMagic},
        {"magic is checked before the version", header(2, 8, "XXXX"), ParseError::BadMagic},
        {"version 2", header(2, 8), ParseError::UnsupportedVersion},
        {"version 0", header(0, 8), ParseError::UnsupportedVersion},
        {"length 65537", header(1, 65537), ParseError::PayloadTooLarge},
        {"length 0xFFFFFFFF", header(1, 0xFFFFFFFFu), ParseError::PayloadTooLarge},
    };
    for (const Case& c : cases) {
        StreamParser parser;
        // A wrong magic is already visible after four bytes, yet the parser must report no error
        // until the sixteenth byte.
        EXPECT_TRUE(parser.feed(c.head.data(), 15)) << c.label;  // not yet a whole header
        EXPECT_EQ(parser.error(), ParseError::None) << c.label;
        EXPECT_FALSE(parser.feed(&c.head[15], 1)) << c.label;
        EXPECT_EQ(parser.error(), c.error) << c.label;
        EXPECT_FALSE(parser.next().has_value()) << c.label;
    }
}

TEST(StreamParser, GoodFramesBeforeABadOneSurviveAndTheErrorSticks) {
    const Bytes good1 = frame(6, 0, hex("00 00 00 00 00 00 00 07"));
    const Bytes good2 = frame(8, 0, hex("00 01 00 00"));
    StreamParser parser;
    // This frame is not fetched before the failing feed, so it also shows that an error does not
    // discard messages that were already waiting.
    ASSERT_TRUE(parser.feed(good1));
    // The result is false although good2 is whole: it tells of the stream's state, not of whether
    // the feed yielded a message.
    EXPECT_FALSE(parser.feed(concat({good2, header(1, 4, "HTTP"), hex("01 02 03 04")})));
    EXPECT_EQ(parser.error(), ParseError::BadMagic);
    auto got = drainAll(parser);
    ASSERT_EQ(got.size(), 2u);  // the one before this feed and the one within it
    EXPECT_EQ(got[0].type, MessageType::Ping);
    EXPECT_EQ(got[1].type, MessageType::Stop);

    // Failed for good: a perfectly valid frame is ignored.
    EXPECT_FALSE(parser.feed(good1));
    EXPECT_FALSE(parser.next().has_value());
    EXPECT_EQ(parser.error(), ParseError::BadMagic);
}

// The same byte stream cut into pieces of any size yields the same messages, whether the owner
// fetches after every feed or rarely.
TEST(StreamParser, ArbitraryChunkingYieldsTheSameMessages) {
    Bytes stream;
    std::mt19937 rng(1234);
    for (int i = 0; i < 60; ++i) {
        // Frame 30 has the largest payload allowed, the others 0 to 699 bytes, so small frames
        // stand on both sides of one that spans many chunks.
        const std::size_t size = i == 30 ? maxPayload : rng() % 700;
        Bytes payload(size);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        // The order in which these rng() calls run is up to the compiler, so the stream may differ
        // between builds. That does no harm, as the expected messages come from the same stream.
        const Bytes f = frame(static_cast<std::uint8_t>(rng() % 23), static_cast<std::uint32_t>(rng()), payload, 1,
                              static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // The reference is the parser's own result for a single feed, so this test proves independence
    // from chunking; the tests above check the contents.
    StreamParser whole;
    ASSERT_TRUE(whole.feed(stream));
    const auto expected = drainAll(whole);
    ASSERT_EQ(expected.size(), 60u);

    for (const std::size_t maxChunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{4096}, std::size_t{70000}}) {
        for (const int fetchEvery : {1, 7}) {
            StreamParser parser;
            std::vector<Message> got;
            std::size_t at = 0;
            int feeds = 0;
            while (at < stream.size()) {
                // Adding 1 keeps a chunk from being empty, which would not advance the loop, and
                // min() clips the last chunk to what is left.
                const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % maxChunk);
                ASSERT_TRUE(parser.feed(stream.data() + at, n));
                at += n;
                if (++feeds % fetchEvery == 0)
                    for (auto& m : drainAll(parser)) got.push_back(std::move(m));
            }
            // Picks up messages finished since the last fetch, for instance when the number of
            // feeds is not a multiple of 7.
            for (auto& m : drainAll(parser)) got.push_back(std::move(m));
            // Must be an ASSERT, because the loop below indexes both vectors by the same i.
            ASSERT_EQ(got.size(), expected.size()) << "chunks up to " << maxChunk;
            for (std::size_t i = 0; i < got.size(); ++i) expectSame(got[i], expected[i]);
        }
    }
}

TEST(StreamParser, EmptyFeedIsHarmless) {
    StreamParser parser;
    EXPECT_TRUE(parser.feed(nullptr, 0));
    EXPECT_FALSE(parser.next().has_value());
    const Bytes f = frame(7, 0, hex("00 00 00 00 00 00 00 01"));
    // Ten bytes end inside the header, so the empty feed that follows must leave a half-read
    // header untouched.
    ASSERT_TRUE(parser.feed(f.data(), 10));
    EXPECT_TRUE(parser.feed(nullptr, 0));
    ASSERT_TRUE(parser.feed(f.data() + 10, f.size() - 10));
    EXPECT_TRUE(parser.next().has_value());
}
