/*
 * Text that reaches a terminal or a JSON reader is checked here: names cut by character, stats and
 * strings written as JSON, QR codes, and the line printed for a discovered sender. Names can come
 * from other devices, so most cases feed control bytes, quotes or broken UTF-8 and compare the
 * escaped result. Each test builds its own input, and only the sender lines share a helper.
 */
#include "base/ComputerName.h"
#include "cli/SendersCommand.h"
#include "cli/StatsJson.h"
#include "cli/TerminalQr.h"

#include <gtest/gtest.h>

using namespace tidewarden;

TEST(CliText, TruncatesByCharactersNeverInsideOne) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The middle dot takes two bytes but counts as one character, so a limit of 6 keeps seven
    // bytes and a limit of 5 stops before the dot.
    const Case cases[] = {
        {"Tone \xc2\xb7 studio", 6, "Tone \xc2\xb7"},
        {"Tone \xc2\xb7 studio", 5, "Tone "},
        {"abc", 60, "abc"},
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 2, "\xe2\x82\xac\xe2\x82\xac"},
        {"", 3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::truncateCharacters(c.text, c.max), c.expected) << c.text;
}

TEST(CliText, StatsJsonEscapesNamesAndCarriesEveryField) {
    server::ServerStats s;
    s.state = server::ServerState::streaming;
    s.port = 50123;
    s.listeners.push_back({"Ann's \"phone\"\n", true, 12.5, 30.0});
    s.pending.push_back({7, "A phone"});
    s.invite.sas = "0042";
    const std::string json = cli::statsToJson(s);
    // Each part is looked up on its own, so the order of the fields is not fixed here. Values not
    // set above, such as two channels and an rttMs of -1, are what otherwise untouched stats must
    // print.
    for (const char* part :
         {"\"state\":\"streaming\"", "\"port\":50123", "\"name\":\"Ann's \\\"phone\\\"\\n\"", "\"rttMs\":-1",
          "\"pending\":[{\"id\":7,\"name\":\"A phone\"}]", "\"sas\":\"0042\"", "\"layoutName\":\"Stereo\"",
          "\"channels\":2", "\"framesDropped\":0", "\"staleDisconnects\":0", "\"secondsLeft\":0"})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
    // The listener's name holds a real newline; it must leave only as an escape, because the JSON
    // has to stay on one line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST(CliText, JsonStringsEscapeEveryControlAndReplaceInvalidUtf8) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"Evil\x1b[2J\r\nINJECTED: line", "\"Evil\\u001b[2J\\r\\nINJECTED: line\""},
        {"del\x7f", "\"del\\u007f\""},
        {"c1\xc2\x85\xc2\x9b", "\"c1\\u0085\\u009b\""},
        {"stray\x85\x9b", "\"stray\xef\xbf\xbd\xef\xbf\xbd\""},
        {"caf\xc3\xa9 \xe2\x99\xab", "\"caf\xc3\xa9 \xe2\x99\xab\""},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::jsonString(c.text), c.expected) << c.text;
}

TEST(CliText, QrCodeIsSquareAndEmptyWhenTooLong) {
    const std::string qr = cli::drawQr("tidewarden://pair?v=1&id=00");
    ASSERT_FALSE(qr.empty());
    // Even the largest QR code holds fewer than 3000 bytes, so 5000 cannot fit and the result is
    // an empty string.
    EXPECT_EQ(cli::drawQr(std::string(5000, 'x')), "");
}

namespace {
// The whole id is filled with one byte, so the expected line shows that byte repeated in hex: 0xab
// gives "abab...".
client::AdvertisedSender advert(const std::string& name, std::uint8_t idByte, std::uint16_t port) {
    security::SenderId id{};
    id.fill(idByte);
    return {name, "127.0.0.1", port, id};
}
}  // namespace

TEST(SenderLines, EscapeTheAdvertisedName) {
    // The second argument of senderLine picks the last word, "paired" for true and "new" for
    // false. It stands outside the quoted name, so a name cannot supply it.
    EXPECT_EQ(cli::senderLine(advert("Desk \x1b[2J", 0xab, 50000), true),
              "sender: \"Desk \\u001b[2J\" 127.0.0.1:50000 id=abababababababababababababababab paired");
    // A name that tries to look like the end of its field and another, paired computer.
    EXPECT_EQ(cli::senderLine(advert("A\" 10.0.0.9:1 id=ff paired \\", 2, 2), false),
              "sender: \"A\\\" 10.0.0.9:1 id=ff paired \\\\\" 127.0.0.1:2 id=02020202020202020202020202020202 new");
    EXPECT_EQ(cli::senderLine(advert("Caf\xC3\xA9", 1, 1), false),
              "sender: \"Caf\xC3\xA9\" 127.0.0.1:1 id=01010101010101010101010101010101 new");
}
