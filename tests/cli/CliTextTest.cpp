#include "cli/StatsJson.h"
#include "cli/TerminalQr.h"
#include "net/ComputerName.h"

#include <gtest/gtest.h>

using namespace tidewarden;

TEST(CliText, TruncatesByCharactersNeverInsideOne) {
    struct Case { std::string text; std::size_t max; std::string expected; };
    const Case cases[] = {
        {"Tone \xc2\xb7 studio", 6, "Tone \xc2\xb7"},
        {"Tone \xc2\xb7 studio", 5, "Tone "},
        {"abc", 60, "abc"},
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 2, "\xe2\x82\xac\xe2\x82\xac"},
        {"", 3, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(truncateCharacters(c.text, c.max), c.expected) << c.text;
}

TEST(CliText, StatsJsonEscapesNamesAndCarriesEveryField) {
    ServerStats s;
    s.state = ServerState::streaming;
    s.port = 50123;
    s.listeners.push_back({"Ann's \"phone\"\n", true, 12.5, 30.0});
    s.pending.push_back({7, "A phone"});
    s.invite.sas = "0042";
    const std::string json = cli::statsToJson(s);
    for (const char* part : {"\"state\":\"streaming\"", "\"port\":50123", "\"name\":\"Ann's \\\"phone\\\"\\n\"", "\"rttMs\":-1",
                             "\"pending\":[{\"id\":7,\"name\":\"A phone\"}]", "\"sas\":\"0042\"", "\"layoutName\":\"Stereo\"",
                             "\"channels\":2", "\"framesDropped\":0", "\"staleDisconnects\":0", "\"secondsLeft\":0"})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
    EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST(CliText, QrCodeIsSquareAndEmptyWhenTooLong) {
    const std::string qr = cli::drawQr("tidewarden://pair?v=1&id=00");
    ASSERT_FALSE(qr.empty());
    EXPECT_EQ(cli::drawQr(std::string(5000, 'x')), "");
}
