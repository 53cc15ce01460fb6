/*
 * Works out from rule text whether a new TCP or UDP packet to one port would get in, for nftables,
 * ufw and firewalld. The nftables path splits a ruleset into chains, reads the rules of the input
 * chains in order and combines the chains' answers. The ufw path walks iptables-restore lines
 * until one decides, and the firewalld path gathers what a zone's XML opens. All three compare
 * ports through the same reader, whose empty answer means the text could not be understood, which
 * is different from a port that is not listed. Nothing is remembered between calls.
 */
#include "cli/FirewallRules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <vector>

namespace tidewarden::cli {
namespace {

// Blank text gives an empty string. The early return matters because substr would throw on a start
// of npos.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Searching backwards from position 0 can only match at the very start, so the rest of a long line
// is not scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The whole text must be one decimal integer: "22" gives 22, while "", "22a" and a value too large
// for int give nullopt. There is no check that the number is a valid port.
std::optional<int> number(const std::string& text) {
    int value = 0;
    const auto* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || at != end) return std::nullopt;
    return value;
}

// A port as a rule may name it: a number, or one of the service names rules commonly use.
std::optional<int> portNumber(const std::string& text) {
    // Digits are tried first, so the name table is consulted only for text that is not a number.
    if (const auto n = number(text)) return n;
    static const std::pair<const char*, int> kNames[] = {
        {"ssh", 22}, {"domain", 53}, {"http", 80}, {"https", 443}, {"mdns", 5353}};
    for (const auto& [name, port] : kNames)
        if (text == name) return port;
    return std::nullopt;
}

// Whether `port` is among the ports of a rule: "5353", "50000-64999" (nft), "50000:64999"
// (iptables), and lists of them ("{ 22, 50000-64999 }", "22,5353"). nullopt for anything else (a
// named set, a variable).
std::optional<bool> portMatches(std::string spec, int port) {
    // Braces and spaces go first so that both list styles become one form: "{ 22, 50000-64999 }"
    // turns into "22,50000-64999", which splits on commas alone.
    spec.erase(std::remove_if(spec.begin(), spec.end(), [](char c) { return c == '{' || c == '}' || c == ' '; }),
               spec.end());
    if (spec.empty()) return std::nullopt;
    std::istringstream items(spec);
    bool any = false;
    for (std::string item; std::getline(items, item, ',');) {
        const auto dash = item.find_first_of("-:");
        if (dash == std::string::npos) {
            const auto p = portNumber(item);
            // One unreadable item makes the whole answer nullopt, even after an earlier item has
            // matched, so "22,@extra" is unreadable for port 22 too. This is why a match is noted
            // in `any` instead of being returned at once.
            if (!p) return std::nullopt;
            any = any || *p == port;
        } else {
            const auto low = portNumber(item.substr(0, dash)), high = portNumber(item.substr(dash + 1));
            if (!low || !high) return std::nullopt;
            // Both ends belong to the range: 50000 and 64999 match "50000-64999", 65000 does not.
            any = any || (*low <= port && port <= *high);
        }
    }
    return any;
}

// A list of protocol names ("tcp", "{ tcp, udp }", "6") that may hold `protocol`.
bool protocolMatches(std::string spec, Protocol protocol) {
    spec.erase(std::remove_if(spec.begin(), spec.end(), [](char c) { return c == '{' || c == '}' || c == ' '; }),
               spec.end());
    std::istringstream items(spec);
    const std::string name = protocolName(protocol);
    // 6 and 17 are the IP protocol numbers of TCP and UDP, which rules may use in place of the
    // names.
    const std::string code = protocol == Protocol::tcp ? "6" : "17";
    for (std::string item; std::getline(items, item, ',');)
        if (item == name || item == code) return true;
    return false;
}

// The words of a rule, a braced set kept as one word.
std::vector<std::string> words(const std::string& line) {
    // Splitting is on whitespace, except that words are joined on to one that starts with "{"
    // until it ends with "}". So "tcp dport { 22, 80 } accept" gives four words, the third being
    // "{ 22, 80 }", and readNftRule can take a set as the single value after its keyword. A set
    // that is not closed takes in the rest of the line.
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        if (!out.empty() && !out.back().empty() && out.back().front() == '{' && out.back().back() != '}')
            out.back() += " " + w;
        else out.push_back(w);
    }
    return out;
}

// How a rule's conditions fit the packet: all those read so far hold, at least one fails, or at
// least one cannot be judged from the text.
enum class Match { yes, no, maybe };

// A fresh rule matches everything, as an nft rule without conditions does, and each condition read
// can only weaken that.
struct Rule {
    Match match = Match::yes;
    std::optional<PortVerdict> verdict;  // accept, drop/reject; unknown for a jump; none to go on
};

// One nft rule against a new packet of `protocol` to `port`, from the local network.
Rule readNftRule(const std::string& line, Protocol protocol, int port) {
    // Walks the words from left to right; a branch that understands a keyword also moves `i` over
    // its arguments, so that they are not taken for conditions of their own. Conditions go through
    // `narrow`, verdict words set the verdict, and unfamiliar words make the match uncertain.
    Rule rule;
    const auto w = words(line);
    // Conditions in a rule are joined by "and", so the match moves only from yes to maybe to no. A
    // later condition that holds cannot undo an earlier doubt, and a failed one settles the
    // matter.
    const auto narrow = [&rule](Match m) {
        if (m == Match::no) rule.match = Match::no;
        else if (m == Match::maybe && rule.match == Match::yes) rule.match = Match::maybe;
    };
    for (std::size_t i = 0; i < w.size(); ++i) {
        const std::string& t = w[i];
        const bool hasNext = i + 1 < w.size();
        if (t == "counter") {
            // Skips the four words after "counter" in "counter packets 5 bytes 300"; a bare
            // "counter" has nothing to skip.
            if (i + 4 < w.size() && w[i + 1] == "packets" && w[i + 3] == "bytes") i += 4;
        } else if (t == "accept") {
            rule.verdict = PortVerdict::accepted;
        } else if (t == "drop" || t == "reject") {
            rule.verdict = PortVerdict::dropped;
            break;  // "reject with ..." says how
        } else if (t == "jump" || t == "goto" || t == "queue") {
            // The target chain is not followed, so what happens to the packet there is left open.
            rule.verdict = PortVerdict::unknown;
            break;
        } else if (t == "return" || t == "continue") {
            break;
        } else if ((t == "tcp" || t == "udp" || t == "th") && hasNext && (w[i + 1] == "dport" || w[i + 1] == "sport")) {
            // "th" stands for the transport header of either protocol, so it rules out neither TCP
            // nor UDP.
            if (t != "th" && t != protocolName(protocol)) narrow(Match::no);
            const bool destination = w[i + 1] == "dport";
            std::size_t v = i + 2;
            const bool negated = v < w.size() && w[v] == "!=";
            if (negated) ++v;
            // A rule cut off before its value is reported as undecided, which makes chainVerdict
            // carry the doubt forward.
            if (v >= w.size()) return {Match::maybe, PortVerdict::unknown};
            if (destination) {
                const auto matches = portMatches(w[v], port);
                // Negation flips a readable answer only. For "tcp dport != 22" and port 22, the
                // port matches and the test is negated, so the rule does not apply; for port 80 it
                // does. An unreadable list stays maybe either way.
                narrow(!matches ? Match::maybe : (*matches != negated) ? Match::yes : Match::no);
            } else {
                narrow(Match::maybe);  // a phone's source port is its own choice
            }
            // Leaves `i` on the value, and the loop's own step then moves past it.
            i = v;
        } else if (t == "tcp" && hasNext && w[i + 1] == "flags") {
            narrow(Match::maybe);
            i += 2;
        } else if ((t == "meta" && hasNext && w[i + 1] == "l4proto") ||
                   (t == "ip" && hasNext && w[i + 1] == "protocol")) {
            if (i + 2 >= w.size()) return {Match::maybe, PortVerdict::unknown};
            narrow(protocolMatches(w[i + 2], protocol) ? Match::yes : Match::no);
            i += 2;
        } else if (t == "meta" && hasNext && w[i + 1] == "nfproto") {
            if (i + 2 < w.size()) narrow(w[i + 2] == "ipv4" ? Match::yes : Match::no);
            i += 2;
        } else if (t == "ct" && hasNext && w[i + 1] == "state") {
            // A new connection or datagram: only a rule for new (or every) state applies.
            if (i + 2 >= w.size()) return {Match::maybe, PortVerdict::unknown};
            // The excluded states are not examined; the doubt is recorded and the operator and its
            // value are skipped.
            if (w[i + 2] == "!=") {
                narrow(Match::maybe);
                i += 3;
            } else {
                // A substring search covers single states and sets alike: "{ established, new }"
                // holds for a new connection, "established,related" does not.
                narrow(w[i + 2].find("new") != std::string::npos ? Match::yes : Match::no);
                i += 2;
            }
        } else if ((t == "iif" || t == "iifname") && hasNext) {
            std::string name = w[i + 1];
            name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
            // The packet arrives on a network interface, so a loopback rule cannot apply. Which
            // interface it will be is not known here, so another name leaves the rule uncertain.
            narrow(name == "lo" ? Match::no : Match::maybe);
            i += 1;
        } else if (t == "icmp" || t == "icmpv6" || t == "ip6" || t == "igmp") {
            narrow(Match::no);  // phones come over IPv4, by TCP or UDP
            break;
        } else if (t == "log" || t == "prefix" || t == "level" || t == "comment" || t == "limit" || t == "rate" ||
                   (!t.empty() &&
                    (t.front() == '"' || std::isdigit(static_cast<unsigned char>(t.front())) || t.back() == '"'))) {
            // logging, rate limits and their arguments, comments: no match of their own
        } else {
            narrow(Match::maybe);  // addresses, marks, sets, anything else
        }
    }
    return rule;
}

// One chain of the ruleset with its rule lines in file order, which chainVerdict relies on because
// the first sure match wins. A chain without a suitable hook line keeps `inputHook` false and is
// passed over by nftVerdict.
struct Chain {
    std::string family, table, name;
    bool inputHook = false;
    PortVerdict policy = PortVerdict::accepted;
    std::vector<std::string> rules;
};

// A line-by-line reader that remembers the current table and whether it is inside a chain. Lines
// outside a chain, such as the contents of a named set, are ignored; without that test, the "type"
// line of a set would be taken for a chain's hook line.
std::vector<Chain> readNftChains(const std::string& ruleset) {
    std::vector<Chain> chains;
    std::istringstream in(ruleset);
    std::string family, table;
    bool inChain = false;
    for (std::string raw; std::getline(in, raw);) {
        const auto line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const auto w = words(line);
        if (w.size() >= 3 && w[0] == "table") {
            family = w[1];
            table = w[2];
            inChain = false;
        } else if (w.size() >= 2 && w[0] == "chain" && line.back() == '{') {
            // The accept policy given here is nftables' own default and stands unless the hook
            // line says "policy drop".
            chains.push_back({family, table, w[1], false, PortVerdict::accepted, {}});
            inChain = true;
        } else if (line == "}") {
            inChain = false;
        } else if (inChain && w[0] == "type") {
            auto& c = chains.back();
            // Only filter chains on the input hook of the ip and inet families count, since the
            // packet comes over IPv4. NAT chains and those of ip6 tables are thereby left out.
            c.inputHook = line.find("hook input") != std::string::npos &&
                          line.find("type filter") != std::string::npos && (family == "ip" || family == "inet");
            if (line.find("policy drop") != std::string::npos) c.policy = PortVerdict::dropped;
        } else if (inChain && !chains.empty()) {
            chains.back().rules.push_back(line);
        }
    }
    return chains;
}

PortVerdict chainVerdict(const Chain& chain, Protocol protocol, int port) {
    bool uncertain = false;
    for (const auto& line : chain.rules) {
        const auto rule = readNftRule(line, protocol, port);
        if (rule.match == Match::no || !rule.verdict) continue;
        if (rule.match == Match::maybe || *rule.verdict == PortVerdict::unknown) {
            uncertain = true;  // it may or may not decide; the rules after it decide the rest
            continue;
        }
        // An earlier uncertain rule might already have decided otherwise, so even a sure match can
        // no longer give a definite answer.
        return uncertain ? PortVerdict::unknown : *rule.verdict;
    }
    return uncertain && chain.policy == PortVerdict::dropped ? PortVerdict::unknown : chain.policy;
}

// An iptables-restore line ("-A ufw-user-input -p tcp --dport 50000:64999 -j ACCEPT") against a
// new packet: its verdict when it applies.
std::optional<PortVerdict> iptablesRule(const std::string& line, const std::string& chainPrefix, Protocol protocol,
                                        int port) {
    const auto w = words(line);
    // Comments, table headers, chain declarations and COMMIT lines end here, as do rules appended
    // to chains outside the prefix.
    if (w.size() < 4 || w[0] != "-A" || !startsWith(w[1], chainPrefix)) return std::nullopt;
    std::optional<PortVerdict> verdict;
    for (std::size_t i = 2; i + 1 < w.size(); ++i) {
        const std::string& t = w[i];
        const std::string& v = w[i + 1];
        if (t == "-p" && !protocolMatches(v, protocol)) return std::nullopt;
        if ((t == "--dport" || t == "--dports")) {
            const auto m = portMatches(v, port);
            if (!m || !*m) return std::nullopt;
        }
        if (t == "-d" && v != "224.0.0.251" && v != "0.0.0.0/0") return std::nullopt;  // mDNS goes to its group
        if (t == "-i" && v == "lo") return std::nullopt;
        // A rule limited to states such as RELATED,ESTABLISHED cannot decide about a connection
        // that is just beginning.
        if ((t == "--ctstate" || t == "--state") && v.find("NEW") == std::string::npos) return std::nullopt;
        if (t == "-j") {
            if (v == "ACCEPT") verdict = PortVerdict::accepted;
            else if (v == "DROP" || v == "REJECT") verdict = PortVerdict::dropped;
            else if (startsWith(v, "ufw-")) return std::nullopt;  // ufw's own bookkeeping (logging, limits)
            else verdict = PortVerdict::unknown;
        }
    }
    // A rule with no port applies to every port (ufw's "allow from ADDRESS"): it may decide.
    if (verdict && line.find("--dport") == std::string::npos && line.find("-p ") == std::string::npos)
        return PortVerdict::unknown;
    return verdict;
}

// The first rule with an answer ends the search, and unknown counts as an answer. Empty means that
// no rule decided, so the caller goes on to its next source.
std::optional<PortVerdict> firstIptablesVerdict(const std::string& rules, const std::string& chainPrefix,
                                                Protocol protocol, int port) {
    std::istringstream in(rules);
    for (std::string line; std::getline(in, line);)
        if (const auto v = iptablesRule(trim(line), chainPrefix, protocol, port)) return v;
    return std::nullopt;
}

// The value of attribute `name` in one XML element's text, or empty.
std::string attribute(const std::string& element, const std::string& name) {
    // The leading space keeps the name from matching the tail of a longer one, and lets "port" in
    // <port port="5353"/> find the attribute and not the tag.
    const auto at = element.find(" " + name + "=\"");
    if (at == std::string::npos) return {};
    // The 3 covers the space, the equals sign and the opening quote.
    const auto begin = at + name.size() + 3;
    const auto end = element.find('"', begin);
    return end == std::string::npos ? std::string() : element.substr(begin, end - begin);
}

// Every <tag .../> element of a document, as text.
std::vector<std::string> elements(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    // The space after the tag name keeps "port" from matching longer tag names; it also means that
    // an element without attributes is not found.
    for (auto at = xml.find("<" + tag + " "); at != std::string::npos; at = xml.find("<" + tag + " ", at + 1)) {
        const auto end = xml.find('>', at);
        if (end == std::string::npos) break;
        out.push_back(xml.substr(at, end - at + 1));
    }
    return out;
}

bool portsAllow(const std::string& xml, Protocol protocol, int port) {
    for (const auto& e : elements(xml, "port")) {
        if (attribute(e, "protocol") != protocolName(protocol)) continue;
        // An empty or unreadable port attribute opens nothing, and the search goes on with the
        // next element.
        if (const auto m = portMatches(attribute(e, "port"), port); m && *m) return true;
    }
    return false;
}

}  // namespace

const char* protocolName(Protocol protocol) { return protocol == Protocol::tcp ? "tcp" : "udp"; }

// An accept in one base chain only passes the packet on to the next, while a drop in any of them
// is final. Doubt is therefore just noted until all input chains are read: unknown in the first
// and dropped in the second gives dropped.
NftVerdict nftVerdict(const std::string& ruleset, Protocol protocol, int port) {
    NftVerdict result;
    bool unknown = false;
    for (const auto& chain : readNftChains(ruleset)) {
        if (!chain.inputHook) continue;
        if (result.chain.empty()) result.chain = chain.family + " " + chain.table + " " + chain.name;
        const auto v = chainVerdict(chain, protocol, port);
        if (v == PortVerdict::dropped) {
            result.verdict = PortVerdict::dropped;
            // Replaces the first chain's name, so that a dropped result names the chain that does
            // the dropping.
            result.chain = chain.family + " " + chain.table + " " + chain.name;
            return result;
        }
        unknown = unknown || v == PortVerdict::unknown;
    }
    result.verdict = unknown ? PortVerdict::unknown : PortVerdict::accepted;
    return result;
}

// Follows the order in which ufw applies its rules: the before rules, then the user's, then the
// default policy. A later stage is consulted only when the earlier ones did not decide.
PortVerdict ufwVerdict(const std::optional<std::string>& userRules, const std::optional<std::string>& beforeRules,
                       const std::string& defaultInputPolicy, Protocol protocol, int port) {
    if (beforeRules)
        if (const auto v = firstIptablesVerdict(*beforeRules, "ufw-before-input", protocol, port)) return *v;
    if (!userRules) return PortVerdict::unknown;
    if (const auto v = firstIptablesVerdict(*userRules, "ufw-user-input", protocol, port)) return *v;
    // The policy has to be the bare word ACCEPT to let the packet in; DROP, REJECT, an empty
    // string or a quoted value all count as dropped.
    return defaultInputPolicy == "ACCEPT" ? PortVerdict::accepted : PortVerdict::dropped;
}

// A zone refuses what it does not open, so the function looks for anything that accepts and falls
// back to dropped. `serviceXml` is called for each service reached and must not be null if the
// zone lists any.
PortVerdict firewalldZoneVerdict(const std::string& zoneXml, Protocol protocol, int port,
                                 std::optional<std::string> (*serviceXml)(const std::string& name)) {
    for (const auto& e : elements(zoneXml, "zone"))
        if (attribute(e, "target") == "ACCEPT") return PortVerdict::accepted;
    if (portsAllow(zoneXml, protocol, port)) return PortVerdict::accepted;
    bool unknown = false;
    for (const auto& e : elements(zoneXml, "service")) {
        const auto service = serviceXml(attribute(e, "name"));
        if (!service) {
            // Only noted, because a later service may still open the port, and that settles the
            // question. If none does, the service that could not be looked up leaves the answer
            // unknown.
            unknown = true;
            continue;
        }
        if (portsAllow(*service, protocol, port)) return PortVerdict::accepted;
    }
    if (zoneXml.find("<rule") != std::string::npos) unknown = true;  // rich rules are not read here
    return unknown ? PortVerdict::unknown : PortVerdict::dropped;
}

}  // namespace tidewarden::cli
