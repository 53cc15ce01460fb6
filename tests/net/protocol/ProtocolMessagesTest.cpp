/*
 * Checks the control messages in both directions: the bytes the encoders write, the limits on
 * text, the values that come back after decoding and the payloads the decoders refuse. Encoders
 * append a whole frame to a buffer, which encoded() supplies and returns; parseOne turns such a
 * frame back into a Message, whose payload goes to the decoder for that type. Decoders see the
 * payload without the frame header and answer with an optional, so a refusal is an empty result.
 * The tests share constants and helpers but no changing state.
 */
#include "net/protocol/ProtocolMessages.h"

#include "tests/net/protocol/ProtocolTestBytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace tidewarden::protocol;
using protocol_test::Bytes;
using protocol_test::bytesOf;
using protocol_test::concat;
using protocol_test::hex;
using protocol_test::parseOne;
using protocol_test::toHex;

namespace {

// Fills an array with first, first + 1 and so on, so that a byte's value tells its position. The
// two fields of an AuthChallenge, for example, run from 0x40 to 0x5F and from 0xF0 to 0xFF, and a
// shifted or swapped field shows up at once.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first) {
    std::array<std::uint8_t, N> a;
    for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + i);
    return a;
}

// Gives the array as hex text to be joined into an expected string. Spacing does not matter there,
// as the table test parses and prints the text again.
template <std::size_t N>
std::string hexOf(const std::array<std::uint8_t, N>& a) {
    return toHex(Bytes(a.begin(), a.end()));
}

// Runs one encoder on an empty buffer and returns the result, so that a table entry or a parseOne
// call can take the finished bytes directly.
Bytes encoded(const std::function<void(Bytes&)>& encode) {
    Bytes out;
    encode(out);
    return out;
}

// The expected frames in the encoder table all begin with these six bytes; the type byte comes
// next.
const std::string kHead = "54 44 57 4E 01 02 ";  // magic, version, revision

}  // namespace

TEST(ProtocolMessages, EncodersWriteTheExactBytes) {
    struct Case {
        const char* label;
        Bytes bytes;
        std::string expected;
    };
    // After the common head each expected text has the type, a zero byte, the epoch, the payload
    // length and the payload, with numbers high byte first. Only Status carries an epoch here; the
    // other messages send 0.
    const Case cases[] = {
        {"Hello", encoded([](Bytes& o) {
             // Length 0x0E is 14: the role, a zero byte, the 2-byte name length and 4 bytes of
             // capabilities make 8, and "Studio" adds 6.
             encodeHello(o, {Role::computer, Capability::computer, "Studio"});
         }),
         kHead + "01 00 00000000 0000000E  01 00 0006 00000001 53 74 75 64 69 6F"},
        {"Start", encoded([](Bytes& o) {
             // The options are bits: stereo and int24 together give 3.
             encodeStart(o, {0x01020304, StartOption::stereo | StartOption::int24});
         }),
         kHead + "02 00 00000000 00000008  01020304 00000003"},
        {"Status carries the epoch",
         encoded([](Bytes& o) { encodeStatus(o, 0xA1B2C3D4, {StatusFlag::silent | StatusFlag::hostOffline}); }),
         kHead + "05 00 A1B2C3D4 00000008  00000005 00000000"},
        {"Ping", encoded([](Bytes& o) { encodePing(o, 0x0102030405060708); }),
         kHead + "06 00 00000000 00000008  01 02 03 04 05 06 07 08"},
        {"Pong", encoded([](Bytes& o) { encodePong(o, 0xFFFFFFFFFFFFFFFE); }),
         kHead + "07 00 00000000 00000008  FF FF FF FF FF FF FF FE"},
        {"Stop", encoded([](Bytes& o) { encodeStop(o, {StopReason::Replaced}); }),
         kHead + "08 00 00000000 00000004  0002 0000"},
        {"Error", encoded([](Bytes& o) {
             encodeError(o, {ErrorCode::ProtocolViolation, "expected HELLO"});
         }),
         kHead + "09 00 00000000 00000012  0003 000E " + toHex(bytesOf("expected HELLO"))},
        {"PairRequest", encoded([](Bytes& o) {
             // The secret's length takes one byte and the name's two. After the 16-byte id, secret
             // and name follow with nothing between them. Length 0x1D is 29, that is 20 + 6 + 3.
             encodePairRequest(o, {PairMethod::Code, counting<16>(0x10), "012345", "Ann"});
         }),
         kHead + "10 00 00000000 0000001D  02 06 0003 " + hexOf(counting<16>(0x10)) + " 30 31 32 33 34 35 41 6E 6E"},
        {"PairAccept", encoded([](Bytes& o) {
             encodePairAccept(o, {counting<16>(0x00), counting<32>(0x80)});
         }),
         kHead + "11 00 00000000 00000030 " + hexOf(counting<16>(0x00)) + " " + hexOf(counting<32>(0x80))},
        {"PairReject", encoded([](Bytes& o) {
             encodePairReject(o, {PairRejectReason::Declined, "Declined on the computer."});
         }),
         kHead + "12 00 00000000 0000001D  0003 0019 " + toHex(bytesOf("Declined on the computer."))},
        {"AuthChallenge", encoded([](Bytes& o) {
             encodeAuthChallenge(o, {counting<32>(0x40), counting<16>(0xF0)});
         }),
         kHead + "13 00 00000000 00000030 " + hexOf(counting<32>(0x40)) + " " + hexOf(counting<16>(0xF0))},
        {"AuthResponse", encoded([](Bytes& o) {
             encodeAuthResponse(o, {counting<16>(0x20), counting<32>(0xC0)});
         }),
         kHead + "14 00 00000000 00000030 " + hexOf(counting<16>(0x20)) + " " + hexOf(counting<32>(0xC0))},
        {"AuthOk", encoded([](Bytes& o) { encodeAuthOk(o); }), kHead + "15 00 00000000 00000004  00000000"},
        {"PairPending", encoded([](Bytes& o) { encodePairPending(o); }), kHead + "16 00 00000000 00000004  00000000"},
    };
    // Both sides pass through toHex, so the free spacing in the expected text is evened out.
    for (const Case& c : cases) EXPECT_EQ(toHex(c.bytes), toHex(hex(c.expected))) << c.label;
}

TEST(ProtocolMessages, EncodersAppendWithoutClearing) {
    Bytes out;
    encodeHello(out, {Role::computer, 1, "Mix"});
    encodeAuthChallenge(out, {counting<32>(1), counting<16>(2)});
    tidewarden::protocol::StreamParser parser;
    // Both frames go in with one feed; next() hands them out in the order they were written and is
    // then empty. Had the second encoder cleared the buffer, only the challenge would come out and
    // the ASSERT would end the test before b is read.
    ASSERT_TRUE(parser.feed(out));
    auto a = parser.next();
    auto b = parser.next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, MessageType::Hello);
    EXPECT_EQ(b->type, MessageType::AuthChallenge);
    EXPECT_FALSE(parser.next().has_value());
}

// Texts are cut to their limits at character boundaries (the secret by a plain byte cut), and the
// length fields and frame length always count the bytes actually sent.
TEST(ProtocolMessages, LongTextsAreCutBeforeSending) {
    const std::string ascii70(70, 'n');
    const std::string splitAt64 = std::string(63, 'n') + "\xC3\xA9" + "tail";  // bytes 64-65 one character
    {
        const Message m = parseOne(encoded([&](Bytes& o) { encodeHello(o, {Role::computer, 1, ascii70}); }));
        EXPECT_EQ(m.length, 8u + 64u);
        EXPECT_EQ(get16(&m.payload[2]), 64);
        EXPECT_EQ(decodeHello(m.payload)->name, std::string(64, 'n'));
    }
    {
        const Message m = parseOne(encoded([&](Bytes& o) { encodeHello(o, {Role::computer, 1, splitAt64}); }));
        // Byte 64 is the first half of a two-byte character, so it is dropped as well and 63 bytes
        // remain. The length field has to say 63 and not 64, or the decoder would expect a byte
        // that was never sent.
        EXPECT_EQ(get16(&m.payload[2]), 63);
        EXPECT_EQ(m.length, 8u + 63u);
    }
    {
        // 40 secret bytes: the first 32 are sent even though byte 32 continues a character.
        std::string secret(31, 's');
        secret += "\xC3\xA9";
        secret += std::string(7, 't');
        const Message m = parseOne(encoded([&](Bytes& o) {
            encodePairRequest(o, {PairMethod::QrToken, {}, secret, splitAt64});
        }));
        EXPECT_EQ(m.payload[1], 32);
        EXPECT_EQ(get16(&m.payload[2]), 63);
        // 20 fixed bytes, 32 of secret and 63 of name make 115. The name ends on a character
        // boundary even though the secret does not.
        EXPECT_EQ(m.length, 20u + 32u + 63u);
        const auto r = decodePairRequest(m.payload);
        ASSERT_TRUE(r.has_value());
        // The decoder hands back the cut secret with its last byte, a lone 0xC3, and does not
        // demand valid UTF-8.
        EXPECT_EQ(r->secret, secret.substr(0, 32));
        EXPECT_EQ(r->name, splitAt64.substr(0, 63));
    }
    {
        const std::string text = std::string(255, 'e') + "\xE2\x82\xAC";  // three-byte character across 256
        // Error and PairReject share the layout of a 2-byte code, a 2-byte length and the text, so
        // one body checks both. Only the first byte of the three-byte character would fit within
        // 256, hence 255.
        for (const bool reject : {false, true}) {
            const Message m = parseOne(encoded([&](Bytes& o) {
                if (reject) encodePairReject(o, {PairRejectReason::Invalid, text});
                else encodeError(o, {ErrorCode::NotPaired, text});
            }));
            EXPECT_EQ(get16(&m.payload[2]), 255);
            EXPECT_EQ(m.length, 4u + 255u);
        }
        const Message m = parseOne(encoded([&](Bytes& o) {
            encodeError(o, {ErrorCode::NotPaired, std::string(300, 'x')});
        }));
        // Single-byte characters can be cut anywhere, so here the full 256 bytes are used.
        EXPECT_EQ(get16(&m.payload[2]), 256);
        EXPECT_EQ(decodeError(m.payload)->message, std::string(256, 'x'));
    }
}

TEST(ProtocolMessages, EveryRecordSurvivesTheRoundTrip) {
    {
        const Message m = parseOne(encoded([](Bytes& o) {
            encodeHello(o, {Role::phone, 0x80000006, "Anna's iPhone"});
        }));
        const auto d = decodeHello(m.payload);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->role, Role::phone);
        EXPECT_EQ(d->capabilities, 0x80000006u);
        EXPECT_EQ(d->name, "Anna's iPhone");
        EXPECT_EQ(m.epoch, 0u);
    }
    {
        const auto d = decodeStart(parseOne(encoded([](Bytes& o) { encodeStart(o, {0xFFFFFFFF, 2}); })).payload);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->param, 0xFFFFFFFFu);
        EXPECT_EQ(d->options, 2u);
    }
    {
        const Message m = parseOne(encoded([](Bytes& o) { encodeStatus(o, 77, {StatusFlag::dropped}); }));
        // The epoch is in the frame header, so it is read from the Message and not from the
        // decoded record.
        EXPECT_EQ(m.epoch, 77u);
        EXPECT_EQ(decodeStatus(m.payload)->flags, StatusFlag::dropped);
    }
    // Ping and Pong have the same 8-byte payload and share one decoder; the type in the frame
    // header tells them apart.
    for (const std::uint64_t v :
         {std::uint64_t{0}, std::uint64_t{123456789}, std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_EQ(decodePingPong(parseOne(encoded([&](Bytes& o) { encodePing(o, v); })).payload), v);
        EXPECT_EQ(decodePingPong(parseOne(encoded([&](Bytes& o) { encodePong(o, v); })).payload), v);
    }
    EXPECT_EQ(decodeStop(parseOne(encoded([](Bytes& o) { encodeStop(o, {StopReason::Replaced}); })).payload)->reason,
              2);
    {
        const auto d = decodeError(parseOne(encoded([](Bytes& o) {
                                       encodeError(o, {ErrorCode::TooManyListeners, ""});
                                   })).payload);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->code, ErrorCode::TooManyListeners);
        EXPECT_EQ(d->message, "");
    }
    {
        const Message m = parseOne(encoded([](Bytes& o) { encodeError(o, {ErrorCode::NotPaired, ""}); }));
        // An empty text still sends its length field: 0004 is the code, 0000 the length, and
        // nothing follows.
        EXPECT_EQ(m.payload, hex("0004 0000"));
    }
    {
        const auto d = decodePairRequest(
            parseOne(encoded([](Bytes& o) {
                // The explicit length 3 is needed because the secret starts with a zero byte, at
                // which a plain literal would end. The case shows that a secret is carried by its
                // length, so zero bytes and 0xFF come through.
                encodePairRequest(o, {PairMethod::QrToken, counting<16>(9), std::string("\0\x01\xFF", 3), ""});
            })).payload);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->method, PairMethod::QrToken);
        EXPECT_EQ(d->deviceId, counting<16>(9));
        EXPECT_EQ(d->secret, std::string("\0\x01\xFF", 3));
        EXPECT_EQ(d->name, "");
    }
    {
        const auto d = decodePairAccept(parseOne(encoded([](Bytes& o) {
                                            encodePairAccept(o, {counting<16>(3), counting<32>(200)});
                                        })).payload);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->senderId, counting<16>(3));
        EXPECT_EQ(d->key, counting<32>(200));
    }
    {
        const auto d = decodePairReject(
            parseOne(encoded([](Bytes& o) {
                encodePairReject(o, {PairRejectReason::TooManyAttempts, "Too many wrong codes. Open pairing again."});
            })).payload);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->reason, PairRejectReason::TooManyAttempts);
        EXPECT_EQ(d->message, "Too many wrong codes. Open pairing again.");
    }
    {
        const auto d = decodeAuthChallenge(parseOne(encoded([](Bytes& o) {
                                               encodeAuthChallenge(o, {counting<32>(100), counting<16>(50)});
                                           })).payload);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->nonce, counting<32>(100));
        EXPECT_EQ(d->senderId, counting<16>(50));
    }
    {
        // 48 bytes: the first 16 are the device id, the last 32 the MAC.
        Bytes payload(48);
        // Filled by hand instead of by the encoder, so that the offsets are checked on their own:
        // an encoder and a decoder that swapped the two fields alike would pass a round trip. Each
        // byte holds its index, so the MAC must begin with 16.
        for (std::size_t i = 0; i < 48; ++i) payload[i] = static_cast<std::uint8_t>(i);
        const auto d = decodeAuthResponse(payload);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->deviceId, counting<16>(0));
        EXPECT_EQ(d->mac, counting<32>(16));
    }
}

// What each decoder refuses, and the nearest payloads it accepts.
TEST(ProtocolMessages, DecodersCheckEveryLengthAndRange) {
    using Decode = std::function<bool(const Bytes&)>;
    // The decoders return different record types, so each is wrapped to answer only whether it
    // accepted the payload. The decoded values are checked in the round-trip test.
    const Decode hello = [](const Bytes& p) { return decodeHello(p).has_value(); };
    const Decode start = [](const Bytes& p) { return decodeStart(p).has_value(); };
    const Decode status = [](const Bytes& p) { return decodeStatus(p).has_value(); };
    const Decode pingPong = [](const Bytes& p) { return decodePingPong(p).has_value(); };
    const Decode stop = [](const Bytes& p) { return decodeStop(p).has_value(); };
    const Decode error = [](const Bytes& p) { return decodeError(p).has_value(); };
    const Decode pairRequest = [](const Bytes& p) { return decodePairRequest(p).has_value(); };
    const Decode pairAccept = [](const Bytes& p) { return decodePairAccept(p).has_value(); };
    const Decode pairReject = [](const Bytes& p) { return decodePairReject(p).has_value(); };
    const Decode challenge = [](const Bytes& p) { return decodeAuthChallenge(p).has_value(); };
    const Decode response = [](const Bytes& p) { return decodeAuthResponse(p).has_value(); };

    // 9 and 10 bytes lie around a stated length of 10, and 64 and 65 around the longest name
    // allowed.
    const Bytes name9(9, 'a'), name10(10, 'a'), name64(64, 'a'), name65(65, 'a');
    const Bytes id(16, 0x11);
    struct Case {
        const char* label;
        Decode decode;
        Bytes payload;
        bool ok;
    };
    // A stated length must not reach past the payload: 02 06 0003 asks for 20 + 6 + 3 = 29 bytes
    // and gets 28. Limits hold even when the bytes are there, as with 257 bytes of text or a
    // secret of 33. Bytes beyond what is needed are ignored, so a Hello with a length of 9 and 10
    // name bytes passes, and AuthChallenge takes 49 bytes.
    const Case cases[] = {
        {"Hello role 0", hello, hex("00 00 0000 00000000"), false},
        {"Hello role 1", hello, hex("01 00 0000 00000000"), true},
        {"Hello role 2", hello, hex("02 00 0000 00000000"), true},
        {"Hello role 3", hello, hex("03 00 0000 00000000"), false},
        {"Hello 7 bytes", hello, hex("02 00 0000 000000"), false},
        {"Hello empty", hello, {}, false},
        {"Hello length 10, 9 name bytes", hello, concat({hex("02 00 000A 00000000"), name9}), false},
        {"Hello length 10, 10 name bytes", hello, concat({hex("02 00 000A 00000000"), name10}), true},
        {"Hello trailing bytes ignored", hello, concat({hex("02 FF 0009 00000000"), name10}), true},
        {"Hello name 64", hello, concat({hex("02 00 0040 00000000"), name64}), true},
        {"Hello name 65", hello, concat({hex("02 00 0041 00000000"), name65}), false},
        {"Hello name length FFFF", hello, concat({hex("02 00 FFFF 00000000"), name65}), false},
        {"Start 7 bytes", start, hex("00000000 000000"), false},
        {"Start 8 bytes", start, hex("00000000 00000000"), true},
        {"Status 7 bytes", status, hex("00000001 000000"), false},
        {"Status 8 bytes", status, hex("00000001 00000000"), true},
        {"Ping 7 bytes", pingPong, hex("00000000 000000"), false},
        {"Ping 8 bytes", pingPong, hex("00000000 00000000"), true},
        {"Stop 3 bytes", stop, hex("0002 00"), false},
        {"Stop 4 bytes", stop, hex("0002 0000"), true},
        {"Error 3 bytes", error, hex("0002 00"), false},
        {"Error text 256", error, concat({hex("0002 0100"), Bytes(256, 'x')}), true},
        {"Error text 257", error, concat({hex("0002 0101"), Bytes(257, 'x')}), false},
        {"Error text shorter than its length", error, concat({hex("0002 0005"), Bytes(4, 'x')}), false},
        {"PairReject 3 bytes", pairReject, hex("0001 00"), false},
        {"PairReject empty text", pairReject, hex("0001 0000"), true},
        {"PairReject text 257", pairReject, concat({hex("0001 0101"), Bytes(257, 'x')}), false},
        {"PairReject text shorter than its length", pairReject, concat({hex("0001 0002"), Bytes(1, 'x')}), false},
        {"PairRequest 19 bytes", pairRequest, concat({hex("01 00 0000"), Bytes(15, 0)}), false},
        {"PairRequest minimal", pairRequest, concat({hex("01 00 0000"), id}), true},
        {"PairRequest method 0", pairRequest, concat({hex("00 00 0000"), id}), false},
        {"PairRequest method 3", pairRequest, concat({hex("03 00 0000"), id}), false},
        {"PairRequest secret 32, name 64", pairRequest, concat({hex("02 20 0040"), id, Bytes(32, '1'), name64}), true},
        {"PairRequest secret 33", pairRequest, concat({hex("02 21 0000"), id, Bytes(33, '1')}), false},
        {"PairRequest name 65", pairRequest, concat({hex("02 00 0041"), id, name65}), false},
        {"PairRequest one byte short", pairRequest, concat({hex("02 06 0003"), id, Bytes(6, '1'), Bytes(2, 'n')}),
         false},
        {"PairAccept 47 bytes", pairAccept, Bytes(47, 1), false},
        {"PairAccept 48 bytes", pairAccept, Bytes(48, 1), true},
        {"AuthChallenge 47 bytes", challenge, Bytes(47, 1), false},
        {"AuthChallenge 49 bytes", challenge, Bytes(49, 1), true},
        {"AuthResponse 47 bytes", response, Bytes(47, 1), false},
        {"AuthResponse 48 bytes", response, Bytes(48, 1), true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.decode(c.payload), c.ok) << c.label;
}
