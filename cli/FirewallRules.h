#pragma once

// Reading firewall rules, never changing them: what the rules a firewall keeps say about a new
// connection from a phone on the local network (IPv4, arriving on a network interface, not
// loopback). Plain functions of the rules' text, so every reading is tested on its own.

#include <optional>
#include <string>

namespace tidewarden::cli {

enum class Protocol { tcp, udp };
const char* protocolName(Protocol protocol);

enum class PortVerdict {
    accepted,
    dropped,
    unknown,  // a rule that cannot be read here may decide (an address match, a jump, a named set)
};

// `nft list ruleset` (also what iptables-nft keeps): every base chain on the input hook must let
// the packet pass. `chain` names the first such chain ("inet filter input") for the command that
// opens a port; empty when no chain filters input (everything passes).
struct NftVerdict {
    PortVerdict verdict = PortVerdict::accepted;
    std::string chain;
};
NftVerdict nftVerdict(const std::string& ruleset, Protocol protocol, int port);

// ufw's rules: its user rules (/etc/ufw/user.rules, iptables-restore lines), the rules before them
// (/etc/ufw/before.rules, which let mDNS in by default) and its default input policy
// (DEFAULT_INPUT_POLICY in /etc/default/ufw). Unknown when a file could not be read (nullopt).
PortVerdict ufwVerdict(const std::optional<std::string>& userRules, const std::optional<std::string>& beforeRules,
                       const std::string& defaultInputPolicy, Protocol protocol, int port);

// A firewalld zone's XML: its target, its ports, and its services (those of `serviceXml`, looked up
// by name: "tidewarden", "mdns" and the like, as firewalld would).
PortVerdict firewalldZoneVerdict(const std::string& zoneXml, Protocol protocol, int port,
                                 std::optional<std::string> (*serviceXml)(const std::string& name));

}  // namespace tidewarden::cli
