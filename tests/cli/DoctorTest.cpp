// `tidewarden doctor`'s readings, each on its own: firewall rules as nftables, ufw and firewalld
// keep them, the network addresses, and the lines and JSON it prints.

#include "cli/AddressFindings.h"
#include "cli/Findings.h"
#include "cli/FirewallRules.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace tidewarden::cli {
namespace {

// Short names for the three verdicts keep the tables below readable; unknown is for rules that do
// not settle the question.
constexpr auto accepted = PortVerdict::accepted, dropped = PortVerdict::dropped, unknown = PortVerdict::unknown;

// Builds a ruleset with the given policy and rules in its input chain. The forward chain is there
// in each one and drops everything, so a reader that took its policy for the input chain's would
// fail the cases that expect an open port.
std::string inputChain(const std::string& policy, const std::string& rules) {
    return "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy " + policy +
           ";\n" + rules +
           "\t}\n\tchain forward {\n\t\ttype filter hook forward priority filter; policy drop;\n\t}\n}\n";
}

TEST(DoctorFirewall, NftablesRulesForANewConnectionFromThePhone) {
    // Neither rule can match a new connection from a phone: one needs an established connection,
    // the other the loopback interface. A chain holding just these therefore falls through to its
    // policy.
    const std::string usual = "\t\tct state established,related accept\n\t\tiif \"lo\" accept\n";
    // Each entry holds a name, the ruleset, the protocol, the port and the expected verdict. Rules
    // are taken in order and the first that matches decides, otherwise the policy does: TCP 52000
    // lies in 50000-64999 and is accepted, while UDP 5353 passes over that TCP rule and meets the
    // drop policy. A source subnet or a jump leaves the answer unknown. With two input chains a
    // packet must get through both, so the drop in the second one wins.
    const std::vector<std::tuple<std::string, std::string, Protocol, int, PortVerdict>> cases{
        {"no rules at all", "", Protocol::tcp, 52000, accepted},
        {"an open input chain", inputChain("accept", usual), Protocol::tcp, 52000, accepted},
        {"closed: only established and loopback", inputChain("drop", usual), Protocol::tcp, 52000, dropped},
        {"the range let in", inputChain("drop", usual + "\t\ttcp dport 50000-64999 accept\n"), Protocol::tcp, 52000,
         accepted},
        {"the range let in, not UDP", inputChain("drop", usual + "\t\ttcp dport 50000-64999 accept\n"), Protocol::udp,
         5353, dropped},
        {"mDNS let in", inputChain("drop", usual + "\t\tudp dport mdns counter packets 3 bytes 200 accept\n"),
         Protocol::udp, 5353, accepted},
        {"another port only", inputChain("drop", usual + "\t\ttcp dport 22 accept\n"), Protocol::tcp, 52000, dropped},
        {"a set holding it", inputChain("drop", "\t\ttcp dport { 22, 80, 52000 } accept\n"), Protocol::tcp, 52000,
         accepted},
        {"dropped first, then let in", inputChain("accept", "\t\ttcp dport 52000 drop\n\t\ttcp dport 52000 accept\n"),
         Protocol::tcp, 52000, dropped},
        {"rejected with a message", inputChain("accept", "\t\tmeta l4proto tcp reject with tcp reset\n"), Protocol::tcp,
         52000, dropped},
        {"rejected for UDP only", inputChain("accept", "\t\tmeta l4proto udp reject\n"), Protocol::tcp, 52000,
         accepted},
        {"let in from one subnet only", inputChain("drop", "\t\tip saddr 192.168.1.0/24 tcp dport 52000 accept\n"),
         Protocol::tcp, 52000, unknown},
        {"a jump decides", inputChain("drop", "\t\tjump custom\n"), Protocol::tcp, 52000, unknown},
        {"IPv6 rules do not touch a phone's IPv4", inputChain("drop", "\t\tip6 nexthdr tcp accept\n"), Protocol::tcp,
         52000, dropped},
        {"a family without an input hook",
         "table netdev ingress {\n\tchain in {\n\t\ttype filter hook ingress device eth0 priority 0; policy "
         "drop;\n\t}\n}\n",
         Protocol::tcp, 52000, accepted},
        {"two input chains, the second drops",
         inputChain("accept", "") +
             "table ip other {\n\tchain in {\n\t\ttype filter hook input priority 10; policy drop;\n\t}\n}\n",
         Protocol::tcp, 52000, dropped},
    };
    for (const auto& [name, ruleset, protocol, port, expected] : cases) {
        SCOPED_TRACE(name);
        const auto v = nftVerdict(ruleset, protocol, port);
        EXPECT_EQ(v.verdict, expected);
        // A dropped port must come with the chain that drops it, since the advice to the user
        // names that chain.
        if (expected == dropped) {
            EXPECT_FALSE(v.chain.empty());
        }
    }
    // The chain is given as family, table and chain name, the form an nft command takes. Without
    // any rules there is no chain to name.
    EXPECT_EQ(nftVerdict(inputChain("drop", ""), Protocol::tcp, 52000).chain, "inet filter input");
    EXPECT_EQ(nftVerdict("", Protocol::tcp, 52000).chain, "");
}

// Rules from ufw's two files and its default policy are weighed together. The earlier file also
// holds jumps to other chains, yet TCP 52000 must still come out as dropped when only ssh is
// allowed, so those jumps may not turn the verdict into unknown.
TEST(DoctorFirewall, UfwRulesAndItsDefaultPolicy) {
    // What ufw's own files hold after `ufw allow tidewarden` and with its defaults.
    const std::string before =
        "-A ufw-before-input -i lo -j ACCEPT\n"
        "-A ufw-before-input -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
        "-A ufw-before-input -m conntrack --ctstate INVALID -j ufw-logging-deny\n"
        "-A ufw-before-input -p udp --sport 67 --dport 68 -j ACCEPT\n"
        "-A ufw-before-input -j ufw-not-local\n"
        "-A ufw-before-input -p udp -d 224.0.0.251 --dport 5353 -j ACCEPT\n";
    const std::string allowed =
        "-A ufw-user-input -p tcp -m multiport --dports 50000:64999 -m comment --comment 'dapp_tidewarden' -j ACCEPT\n"
        "-A ufw-user-input -p udp -m multiport --dports 5353 -m comment --comment 'dapp_tidewarden' -j ACCEPT\n";
    const std::string sshOnly = "-A ufw-user-input -p tcp --dport 22 -j ACCEPT\n";
    // The deny stands before a range that also contains 52000, so this case passes only if the
    // order of the rules is respected.
    const std::string denied = "-A ufw-user-input -p tcp --dport 52000 -j DROP\n" + allowed;
    // The two optional texts are the user rules and the earlier rules; nullopt means they could
    // not be read. That must give unknown, even with a default policy of DROP, because a rule
    // nobody could read might let the port in. The mDNS case has no user rule for 5353 and is
    // accepted through the last line of the earlier rules.
    const std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::string,
                                 Protocol, PortVerdict>>
        cases{
            {"the profile allowed", allowed, before, "DROP", Protocol::tcp, accepted},
            {"only ssh allowed", sshOnly, before, "DROP", Protocol::tcp, dropped},
            {"mDNS by ufw's own rules", sshOnly, before, "DROP", Protocol::udp, accepted},
            {"a deny before the allow", denied, before, "DROP", Protocol::tcp, dropped},
            {"an open default", sshOnly, before, "ACCEPT", Protocol::tcp, accepted},
            {"rules only root may read", std::nullopt, std::nullopt, "DROP", Protocol::tcp, unknown},
        };
    for (const auto& [name, user, beforeRules, policy, protocol, expected] : cases) {
        SCOPED_TRACE(name);
        // The port follows from the protocol: 52000 for TCP and 5353 for UDP, so the table needs
        // no column for it.
        EXPECT_EQ(ufwVerdict(user, beforeRules, policy, protocol, protocol == Protocol::tcp ? 52000 : 5353), expected);
    }
}

// Gives the zone reader the definition of a service by its name. An unlisted name such as "custom"
// returns nullopt, which lets the reader tell a service without the port from one it knows nothing
// about.
std::optional<std::string> knownService(const std::string& name) {
    static const std::map<std::string, std::string> services{
        {"tidewarden",
         "<service><port protocol=\"tcp\" port=\"50000-64999\"/><port protocol=\"udp\" port=\"5353\"/></service>"},
        {"mdns", "<service><port protocol=\"udp\" port=\"5353\"/></service>"},
        {"ssh", "<service><port protocol=\"tcp\" port=\"22\"/></service>"},
    };
    const auto it = services.find(name);
    return it == services.end() ? std::nullopt : std::optional<std::string>(it->second);
}

TEST(DoctorFirewall, AFirewalldZoneItsServicesAndPorts) {
    // A zone lets a port in directly, through a service that lists it, or through the target
    // ACCEPT. With ssh alone the definition is known and holds only port 22, so TCP 52000 is
    // dropped; with "custom" the definition is not found and the verdict stays unknown.
    const std::vector<std::tuple<std::string, std::string, Protocol, PortVerdict>> cases{
        {"the service added", "<zone><service name=\"ssh\"/><service name=\"tidewarden\"/></zone>", Protocol::tcp,
         accepted},
        {"ssh only", "<zone><service name=\"ssh\"/></zone>", Protocol::tcp, dropped},
        {"the port added", "<zone><port protocol=\"tcp\" port=\"52000\"/></zone>", Protocol::tcp, accepted},
        {"mDNS by its service", "<zone><service name=\"mdns\"/></zone>", Protocol::udp, accepted},
        {"a trusted zone", "<zone target=\"ACCEPT\"></zone>", Protocol::tcp, accepted},
        {"a service unknown here", "<zone><service name=\"custom\"/></zone>", Protocol::tcp, unknown},
    };
    for (const auto& [name, zone, protocol, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(firewalldZoneVerdict(zone, protocol, protocol == Protocol::tcp ? 52000 : 5353, knownService),
                  expected);
    }
}

// The address that pairing links carry comes first and the others follow in the order given, each
// with the reason it is flagged. eth0 is chosen although docker0 is listed before it, and loopback
// yields no finding, so five addresses give four findings.
TEST(DoctorAddresses, ThePairingAddressThenEveryOtherFlagged) {
    const auto findings = addressFindings({{"lo", true, true, "127.0.0.1"},
                                           {"docker0", true, false, "172.17.0.1"},
                                           {"eth0", true, false, "192.168.1.20"},
                                           {"tun0", true, false, "10.8.0.2"},
                                           {"wlan0", true, false, "169.254.3.4"}});
    ASSERT_EQ(findings.size(), 4u);
    EXPECT_EQ(findingLine(findings[0]), "ok address: pairing links carry 192.168.1.20 (eth0)");
    EXPECT_EQ(findings[1].level, Finding::Level::warn);
    EXPECT_NE(findings[1].what.find("172.17.0.1 (docker0), a container bridge's"), std::string::npos)
        << findings[1].what;
    EXPECT_NE(findings[2].what.find("10.8.0.2 (tun0), a VPN's"), std::string::npos) << findings[2].what;
    EXPECT_NE(findings[3].what.find("169.254.3.4 (wlan0), link-local"), std::string::npos) << findings[3].what;

    // The level depends on what is left to choose from: loopback or a link-local address alone is
    // a failure, while a VPN address alone is only a warning. Each of these yields a single
    // finding.
    const auto none = addressFindings({{"lo", true, true, "127.0.0.1"}});
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].level, Finding::Level::fail);
    const auto onlyLinkLocal = addressFindings({{"eth0", true, false, "169.254.9.9"}});
    ASSERT_EQ(onlyLinkLocal.size(), 1u);
    EXPECT_EQ(onlyLinkLocal[0].level, Finding::Level::fail);
    const auto onlyVpn = addressFindings({{"wg0", true, false, "10.2.0.2"}});
    ASSERT_EQ(onlyVpn.size(), 1u);
    EXPECT_EQ(onlyVpn[0].level, Finding::Level::warn);
}

TEST(DoctorOutput, LinesAndJsonCarryTextFromElsewhereAsText) {
    // The text imitates an attempt to colour the terminal and to add a second, forged finding on a
    // line of its own.
    const Finding published{"mdns", Finding::Level::ok, "\"Desk\x1b[31m\nfail firewall: fake\" is published", ""};
    const Finding blocked{"firewall", Finding::Level::fail, "ufw is active and does not let TCP 50000-64999 in",
                          "Run: sudo ufw allow tidewarden"};
    // The advice is joined to the finding with a full stop and a space.
    EXPECT_EQ(findingLine(blocked),
              "fail firewall: ufw is active and does not let TCP 50000-64999 in. Run: sudo ufw allow tidewarden");
    // Newline and escape character must both be gone from the printed line, or the forged finding
    // would look like a real one.
    const auto line = findingLine(published);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // The whole text is compared, so the order of the keys and the spaces after colons and commas
    // are fixed here.
    EXPECT_EQ(
        findingsJson({blocked}),
        "{\"findings\": [{\"area\": \"firewall\", \"level\": \"fail\", \"what\": \"ufw is active and does not let TCP "
        "50000-64999 in\", \"do\": \"Run: sudo ufw allow tidewarden\"}]}");
    const auto json = findingsJson({published});
    EXPECT_EQ(json.find('\n'), std::string::npos) << json;
    EXPECT_NE(json.find("\\u001b"), std::string::npos) << json;
    // A single failed finding is enough, wherever it stands in the list; findings that are ok do
    // not count.
    EXPECT_TRUE(anyFailed({published, blocked}));
    EXPECT_FALSE(anyFailed({published}));
}

}  // namespace
}  // namespace tidewarden::cli
