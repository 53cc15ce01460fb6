/*
 * Works out which firewall is in charge and whether it lets in the listener's TCP ports and mDNS.
 * firewallFindings tries ufw, then firewalld, then plain nftables, and only the first that applies
 * is reported. Each branch reads its rules, gets a verdict per port from the matching rule reader,
 * merges the TCP verdicts with overSamples and lets verdictFinding word the result with the
 * command that opens the port. Rules that cannot be read or judged lead to warnings, not failures.
 */
#include "cli/FirewallFindings.h"

#include "base/ProcessList.h"
#include "cli/FirewallRules.h"
#include "cli/RunProgram.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tidewarden::cli {
namespace {

constexpr int kLowestPort = 50000, kHighestPort = 64999, kMdnsPort = 5353;
const char* const kNft = "/usr/sbin/nft";

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, distinct from an empty file; ufwFindings words
    // its doubt by that difference.
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// VALUE of a KEY=VALUE line (quotes dropped), or empty.
std::string setting(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // The key must start the line and be followed directly by "=", so commented-out settings
        // and longer keys do not match. The first match wins: ENABLED="yes" gives yes.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        std::erase(value, '"');
        return value;
    }
    return {};
}

// The listener's ports as a phrase, and the ports a verdict over them is taken at.
struct Ports {
    std::string text, range;  // "TCP port 52000" / "TCP 50000-64999"; "52000" / "50000-64999"
    std::vector<int> samples;
};
// Text goes into the sentence and range into the command. A single port is its own only sample;
// the full range is judged at its two ends and its middle, 50000, 57499 and 64999.
Ports listenerPorts(std::optional<int> port) {
    if (port) return {"TCP port " + std::to_string(*port), std::to_string(*port), {*port}};
    return {"TCP " + std::to_string(kLowestPort) + "-" + std::to_string(kHighestPort),
            std::to_string(kLowestPort) + "-" + std::to_string(kHighestPort),
            {kLowestPort, (kLowestPort + kHighestPort) / 2, kHighestPort}};
}

// accepted / dropped when every sample agrees; unknown when one is unknown; "part" as unknown with
// *partly set.
template <typename At>
PortVerdict overSamples(const std::vector<int>& samples, At at, bool* partly) {
    bool anyAccepted = false, anyDropped = false, anyUnknown = false;
    for (const int p : samples) {
        const auto v = at(p);
        anyAccepted |= v == PortVerdict::accepted;
        anyDropped |= v == PortVerdict::dropped;
        anyUnknown |= v == PortVerdict::unknown;
    }
    *partly = anyAccepted && anyDropped;
    // Accepted, dropped, accepted sets *partly and returns unknown. *partly is also set when a
    // third sample is unknown, and verdictFinding then prefers the "only part" wording. With no
    // samples the result would be accepted, so callers pass at least one.
    if (anyUnknown || *partly) return PortVerdict::unknown;
    return anyDropped ? PortVerdict::dropped : PortVerdict::accepted;
}

// The finding for one kind of traffic under one firewall.
Finding verdictFinding(const std::string& firewall, const std::string& traffic, PortVerdict verdict, bool partly,
                       const std::string& openCommand, const std::string& unreadable) {
    // The firewall text is the start of a sentence, such as "ufw is active and", which the
    // verdict's words complete. The unreadable text is used only for an unknown verdict that is
    // not partly.
    switch (verdict) {
        case PortVerdict::accepted: return {"firewall", Finding::Level::ok, firewall + " lets " + traffic + " in", ""};
        case PortVerdict::dropped:
            return {"firewall", Finding::Level::fail, firewall + " does not let " + traffic + " in",
                    "Run: " + openCommand};
        case PortVerdict::unknown: break;
    }
    if (partly)
        return {"firewall", Finding::Level::warn, firewall + " lets only part of " + traffic + " in",
                "Run: " + openCommand};
    return {"firewall", Finding::Level::warn, firewall + " may not let " + traffic + " in (" + unreadable + ")",
            "To be sure it does, run: " + openCommand};
}

// The user rules, the rules before them and the default policy go to ufwVerdict together, as a
// port that no rule names depends on the policy. When a tidewarden application profile is
// installed, the suggested command names it instead of the ports.
std::vector<Finding> ufwFindings(const Ports& ports) {
    const auto user = readFile("/etc/ufw/user.rules");
    const auto before = readFile("/etc/ufw/before.rules");
    const auto defaults = readFile("/etc/default/ufw").value_or("");
    const std::string policy = setting(defaults, "DEFAULT_INPUT_POLICY");
    const bool profile = std::filesystem::exists("/etc/ufw/applications.d/tidewarden");
    // If the user rules could be read, the doubt must come from rules kept elsewhere; if not, root
    // would be needed to read them.
    const std::string unreadable = user ? "rules it keeps elsewhere may decide" : "its rules can be read only as root";
    bool partly = false;
    const auto tcp = overSamples(
        ports.samples, [&](int p) { return ufwVerdict(user, before, policy, Protocol::tcp, p); }, &partly);
    std::vector<Finding> findings;
    findings.push_back(verdictFinding("ufw is active and", ports.text, tcp, partly,
                                      profile ? "sudo ufw allow tidewarden" : "sudo ufw allow " + ports.range + "/tcp",
                                      unreadable));
    const auto udp = ufwVerdict(user, before, policy, Protocol::udp, kMdnsPort);
    findings.push_back(verdictFinding("ufw is active and", "mDNS (UDP 5353)", udp, false,
                                      profile ? "sudo ufw allow tidewarden" : "sudo ufw allow 5353/udp", unreadable));
    // Both through the profile: one command, said once.
    if (profile && findings[0].todo == findings[1].todo && findings[0].level != Finding::Level::ok &&
        findings[1].level != Finding::Level::ok)
        findings[1].todo = "The same command opens it";
    return findings;
}

// The folder in /etc comes first because firewalld lets a file there override the packaged one of
// the same name. firewalldZoneVerdict is handed this function to look up services by name.
std::optional<std::string> firewalldService(const std::string& name) {
    for (const char* folder : {"/etc/firewalld/services/", "/usr/lib/firewalld/services/"})
        if (auto xml = readFile(folder + name + ".xml")) return xml;
    return std::nullopt;
}

std::vector<Finding> firewalldFindings(const Ports& ports) {
    std::string zone = setting(readFile("/etc/firewalld/firewalld.conf").value_or(""), "DefaultZone");
    // public is firewalld's own default zone when its configuration names none.
    if (zone.empty()) zone = "public";
    std::optional<std::string> zoneXml;
    // The assignment inside the condition is intended: the loop stops at the first folder that has
    // the zone's file, and zoneXml stays empty when neither does.
    for (const char* folder : {"/etc/firewalld/zones/", "/usr/lib/firewalld/zones/"})
        if ((zoneXml = readFile(folder + zone + ".xml"))) break;
    const std::string firewall = "firewalld is running and its zone " + zone;
    if (!zoneXml)
        return {{"firewall", Finding::Level::warn, firewall + " cannot be read",
                 "Run: sudo firewall-cmd --permanent --add-service=tidewarden && sudo firewall-cmd --reload"}};
    const bool profile = firewalldService("tidewarden").has_value();
    // A --permanent change touches only the stored configuration; the reload puts it into effect.
    const std::string reload = " && sudo firewall-cmd --reload";
    const std::string unreadable = "rich rules or services unknown here may decide";
    bool partly = false;
    const auto tcp = overSamples(
        ports.samples, [&](int p) { return firewalldZoneVerdict(*zoneXml, Protocol::tcp, p, firewalldService); },
        &partly);
    std::vector<Finding> findings;
    findings.push_back(verdictFinding(firewall, ports.text, tcp, partly,
                                      (profile ? "sudo firewall-cmd --permanent --add-service=tidewarden"
                                               : "sudo firewall-cmd --permanent --add-port=" + ports.range + "/tcp") +
                                          reload,
                                      unreadable));
    const auto udp = firewalldZoneVerdict(*zoneXml, Protocol::udp, kMdnsPort, firewalldService);
    findings.push_back(verdictFinding(firewall, "mDNS (UDP 5353)", udp, false,
                                      "sudo firewall-cmd --permanent --add-service=mdns" + reload, unreadable));
    return findings;
}

// Asks the kernel's live rules through the nft program, since there is no front end's
// configuration to go by. Without the program, plain nftables counts as not in use.
std::vector<Finding> nftFindings(const Ports& ports) {
    if (!std::filesystem::exists(kNft))
        return {{"firewall", Finding::Level::ok, "no firewall is in use (no ufw, firewalld or nftables)", ""}};
    const auto listed = runProgram(kNft, {"list", "ruleset"}, std::chrono::seconds(5));
    // An empty status and a non-zero exit are treated alike: there is no ruleset to judge, so the
    // result is one warning.
    if (!listed.status || *listed.status != 0)
        return {{"firewall", Finding::Level::warn, "the nftables rules can be read only as root",
                 "Run tidewarden doctor as root to check them"}};
    bool partly = false;
    std::string chain;
    const auto tcp = overSamples(
        ports.samples,
        [&](int p) {
            const auto v = nftVerdict(listed.out, Protocol::tcp, p);
            // Keeps the first chain named for a sampled port, for the sentence and the command
            // below.
            if (chain.empty()) chain = v.chain;
            return v.verdict;
        },
        &partly);
    const auto udp = nftVerdict(listed.out, Protocol::udp, kMdnsPort);
    if (chain.empty()) chain = udp.chain;
    // No chain for TCP or for mDNS means nothing filters them, so one ok finding stands for both.
    if (chain.empty()) return {{"firewall", Finding::Level::ok, "no firewall rule filters incoming connections", ""}};
    const std::string firewall = "nftables (chain " + chain + ")";
    const std::string unreadable = "rules that cannot be read here may decide";
    // The commands use insert, which puts the rule at the head of the chain; an added rule at the
    // end would come after a drop that already decided.
    return {verdictFinding(firewall, ports.text, tcp, partly,
                           "sudo nft insert rule " + chain + " tcp dport " + ports.range + " accept", unreadable),
            verdictFinding(firewall, "mDNS (UDP 5353)", udp.verdict, false,
                           "sudo nft insert rule " + udp.chain + " udp dport 5353 accept", unreadable)};
}

}  // namespace

// A missing or unreadable ufw.conf reads as not enabled, so the checks go on to firewalld and then
// to nftables.
std::vector<Finding> firewallFindings(std::optional<int> port) {
    const auto ports = listenerPorts(port);
    // ufw and firewalld keep their own rules in nftables too: when one is in charge, its own
    // configuration says what is meant.
    if (setting(readFile("/etc/ufw/ufw.conf").value_or(""), "ENABLED") == "yes") return ufwFindings(ports);
    if (base::processRuns("firewalld")) return firewalldFindings(ports);
    return nftFindings(ports);
}

}  // namespace tidewarden::cli
