// Known answers for the crypto and text helpers. The sasCode and authMac fixtures were computed
// independently with Python's hashlib and hmac:
//   sas = "%04u" % (int.from_bytes(sha256(b"tidewarden-sas-v1" + fp)[:4], "big") % 10000)
//   mac = hmac.new(key, b"tidewarden-auth-v1" + sender + nonce + device, sha256)
#include "security/Crypto.h"
#include "security/Encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace tidewarden::security;

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

std::vector<std::uint8_t> ascii(const std::string& text) { return {text.begin(), text.end()}; }

template <std::size_t N>
std::array<std::uint8_t, N> hexArray(const std::string& text) {
    std::array<std::uint8_t, N> out{};
    EXPECT_TRUE(fromHex(text, out.data(), N)) << text;
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> counting(int start) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + static_cast<int>(i));
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(int value) {
    std::array<std::uint8_t, N> out{};
    out.fill(static_cast<std::uint8_t>(value));
    return out;
}

}  // namespace

TEST(Hex, Encodes) {
    EXPECT_EQ(toHex(bytes({0x0A, 0xFF}).data(), 2), "0aff");
    EXPECT_EQ(toHex(nullptr, 0), "");
    const auto all = counting<16>(0xf0);
    EXPECT_EQ(toHex(all.data(), all.size()), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

TEST(Hex, Decodes) {
    struct Case {
        std::string text;
        std::size_t count;
        bool ok;
        std::vector<std::uint8_t> expected;  // buffer content afterwards (starts as AA AA)
    };
    const std::vector<Case> cases = {
        {"0AfF", 2, true, bytes({0x0A, 0xFF})},    {"0aff", 2, true, bytes({0x0A, 0xFF})},
        {"0g00", 2, false, bytes({0xAA, 0xAA})},  // bad first pair: nothing written
        {"00g0", 2, false, bytes({0x00, 0xAA})},  // bytes before the bad pair stay written
        {"0AF", 2, false, bytes({0xAA, 0xAA})},   // wrong length: nothing written
        {"0AFF00", 2, false, bytes({0xAA, 0xAA})}, {" 0AF", 2, false, bytes({0xAA, 0xAA})},
        {"", 0, true, bytes({0xAA, 0xAA})},        {"", 2, false, bytes({0xAA, 0xAA})},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out = bytes({0xAA, 0xAA});
        EXPECT_EQ(fromHex(c.text, out.data(), c.count), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(out, c.expected) << '"' << c.text << '"';
    }
}

TEST(Base64Url, EncodesAndDecodesKnownValues) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::string text;
    };
    const std::vector<Case> cases = {
        {ascii("abc"), "YWJj"},
        {bytes({0xFB, 0xFF}), "-_8"},
        {bytes({0x00}), "AA"},
        {{}, ""},
        {ascii("hello world"), "aGVsbG8gd29ybGQ"},
        {bytes({0xFF, 0xFF, 0xFE}), "___-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64UrlEncode(c.data.data(), c.data.size()), c.text);
        const auto decoded = base64UrlDecode(c.text);
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(*decoded, c.data) << c.text;
    }
}

TEST(Base64Url, DecoderAcceptsPaddingAndStandardAlphabetRejectsGarbage) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::uint8_t>> expected;
    };
    const std::vector<Case> cases = {
        {"AA==", bytes({0x00})},       {"+/8", bytes({0xFB, 0xFF})},
        {"+/8=", bytes({0xFB, 0xFF})}, {"", std::vector<std::uint8_t>{}},
        {"A", std::nullopt},      // length 1 mod 4
        {"AAAAA", std::nullopt},  // length 1 mod 4
        {"YW*j", std::nullopt},        {"YWJj*", std::nullopt},
        {"-", std::nullopt},  // the pairing store's empty-name token
        {"A=A=", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(base64UrlDecode(c.text), c.expected) << '"' << c.text << '"';
}

TEST(Base64Url, RoundTripsEveryLength) {
    std::vector<std::uint8_t> data;
    for (int n = 0; n < 70; ++n) {
        const std::string text = base64UrlEncode(data.data(), data.size());
        EXPECT_EQ(text.find_first_of("+/= "), std::string::npos) << text;
        EXPECT_EQ(base64UrlDecode(text), data) << text;
        data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
    }
}

TEST(ConstantTimeEqual, ComparesWholeRange) {
    auto a = counting<32>(1);
    auto b = a;
    EXPECT_TRUE(constantTimeEqual(a.data(), b.data(), 32));
    b[31] ^= 0x01;
    EXPECT_FALSE(constantTimeEqual(a.data(), b.data(), 32));
    EXPECT_TRUE(constantTimeEqual(a.data(), b.data(), 31));
    b = a;
    b[0] ^= 0x80;
    EXPECT_FALSE(constantTimeEqual(a.data(), b.data(), 32));
    EXPECT_TRUE(constantTimeEqual(nullptr, nullptr, 0));
}

TEST(Sha256, KnownAnswers) {
    const auto abc = ascii("abc");
    const Digest d1 = sha256(abc.data(), abc.size());
    EXPECT_EQ(toHex(d1.data(), d1.size()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const Digest d2 = sha256(nullptr, 0);
    EXPECT_EQ(toHex(d2.data(), d2.size()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256, KnownAnswer) {
    const auto key = ascii("key");
    const auto msg = ascii("The quick brown fox jumps over the lazy dog");
    const Digest mac = hmacSha256(key.data(), key.size(), msg.data(), msg.size());
    EXPECT_EQ(toHex(mac.data(), mac.size()), "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(SasCode, MatchesIndependentlyComputedCodes) {
    struct Case {
        Fingerprint fingerprint;
        std::string code;
    };
    const std::vector<Case> cases = {
        {filled<32>(0x00), "3081"},
        {counting<32>(0x00), "5139"},
        {filled<32>(0xFF), "8744"},
        {hexArray<32>("97693f680752c4444548a323198dcd60a589922a0dafc2dc268ee5ced73f6ddd"), "3977"},
        // value mod 10000 is 44: leading zeros are kept
        {hexArray<32>("bbb965ab0c80d6538cf2184babad2a564a010376712012bd07b0af92dcd3097d"), "0044"},
    };
    for (const Case& c : cases) EXPECT_EQ(sasCode(c.fingerprint), c.code);
}

TEST(SasCode, AlwaysFourDigits) {
    Fingerprint fp{};
    for (int i = 0; i < 300; ++i) {
        randomBytes(fp.data(), fp.size());
        const std::string code = sasCode(fp);
        ASSERT_EQ(code.size(), 4u) << code;
        EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) << code;
    }
}

TEST(AuthMac, MatchesIndependentlyComputedMacs) {
    struct Case {
        PairingKey key;
        SenderId sender;
        Nonce nonce;
        DeviceId device;
        std::string mac;
    };
    const std::vector<Case> cases = {
        {filled<32>(0), filled<16>(0), filled<32>(0), filled<16>(0),
         "4d0cb34a08aa68491a7ce43484ca934b99fa2f04b99f370c258add92cdaeb6c8"},
        {counting<32>(0x00), counting<16>(0x40), counting<32>(0x80), counting<16>(0xc0),
         "db770b100fb9c9cba945901c1bc3f3c99716024260c7e03fdc43cb4437389a81"},
        {filled<32>(0xff), filled<16>(0xee), filled<32>(0xdd), filled<16>(0xcc),
         "91cc225bb499310d4e718fa756c641195c84ef5d0150ee93b13652bc40440305"},
    };
    for (const Case& c : cases) {
        const Digest mac = authMac(c.key, c.sender, c.nonce, c.device);
        EXPECT_EQ(toHex(mac.data(), mac.size()), c.mac);
    }
}

TEST(RandomBytes, FillsLongRequestsCompletely) {
    // 2500 bytes are three draws (1024, 1024, 452); each part must be filled, nothing past the end.
    constexpr std::size_t kCount = 2500;
    for (const std::uint8_t pattern : {std::uint8_t{0x00}, std::uint8_t{0xA5}}) {
        std::vector<std::uint8_t> buffer(kCount + 16, pattern);
        randomBytes(buffer.data(), kCount);
        for (const auto& [begin, end] : {std::pair{0, 1024}, std::pair{1024, 2048}, std::pair{2048, 2500}}) {
            const auto same = std::count(buffer.begin() + begin, buffer.begin() + end, pattern);
            EXPECT_LT(same, 24) << "bytes " << begin << " to " << end << " look unfilled";
        }
        EXPECT_TRUE(std::all_of(buffer.begin() + kCount, buffer.end(), [&](std::uint8_t b) { return b == pattern; }));
    }
    std::vector<std::uint8_t> a(64), b(64);
    randomBytes(a.data(), a.size());
    randomBytes(b.data(), b.size());
    EXPECT_NE(a, b);
    randomBytes(nullptr, 0);  // prepares the generator, draws nothing
}

TEST(RandomBytes, CallbackAndThreadsShareTheGenerator) {
    unsigned char out[40] = {};
    EXPECT_EQ(randomCallback(nullptr, out, sizeof out), 0);
    EXPECT_NE(std::count(out, out + sizeof out, 0), 40);

    // Several threads drawing at once, one of them already holding the (recursive) lock.
    std::vector<std::thread> threads;
    std::vector<std::vector<std::uint8_t>> results(4, std::vector<std::uint8_t>(3000));
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            std::lock_guard lock(cryptoMutex());
            randomBytes(results[t].data(), results[t].size());
        });
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < results.size(); ++i)
        for (std::size_t j = i + 1; j < results.size(); ++j) EXPECT_NE(results[i], results[j]);
}
