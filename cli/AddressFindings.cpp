/*
 * Judges each usable IPv4 address of this computer by whether a phone could reach it.
 * base::chooseLocalIPv4 picks the address for pairing links, which gets the first finding; a
 * second pass reports the others in list order. Both passes ask whyNot, where an empty answer
 * means usable, and it combines the address range with the kind guessed from the interface's name.
 */
#include "cli/AddressFindings.h"

#include <array>

namespace tidewarden::cli {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isLinkLocal(const std::string& ipv4) { return startsWith(ipv4, "169.254."); }

// Why phones cannot use this address, or empty when they can.
std::string whyNot(const base::InterfaceAddress& a) {
    // Tested before the name, so a 169.254 address on tun0 is reported as link-local and not as a
    // VPN's.
    if (isLinkLocal(a.ipv4)) return "link-local: the network gave no address (no DHCP answer)";
    switch (interfaceKind(a.interfaceName)) {
        case InterfaceKind::vpn: return "a VPN's: phones on the local network cannot reach it";
        case InterfaceKind::container: return "a container bridge's, inside this computer";
        case InterfaceKind::adapter:
        case InterfaceKind::other: break;
    }
    return {};
}

std::string described(const base::InterfaceAddress& a) { return a.ipv4 + " (" + a.interfaceName + ")"; }

}  // namespace

// Compares prefixes only, and the first table that matches wins: wg0 is a vpn, enp3s0 an adapter.
// The dash in "br-" matters: br-1a2b is a container's bridge, while br0 ends up as other.
InterfaceKind interfaceKind(const std::string& name) {
    static constexpr std::array vpn{"tun", "tap", "wg", "ppp", "tailscale", "zt", "utun", "nordlynx", "proton"};
    static constexpr std::array container{"docker", "br-",    "veth", "virbr",   "lxc",
                                          "lxd",    "podman", "cni",  "flannel", "vmnet"};
    for (const char* p : vpn)
        if (startsWith(name, p)) return InterfaceKind::vpn;
    for (const char* p : container)
        if (startsWith(name, p)) return InterfaceKind::container;
    if (startsWith(name, "en") || startsWith(name, "eth") || startsWith(name, "wl")) return InterfaceKind::adapter;
    return InterfaceKind::other;
}

std::vector<Finding> addressFindings(const std::vector<base::InterfaceAddress>& addresses) {
    std::vector<Finding> findings;
    const std::string chosen = base::chooseLocalIPv4(addresses);
    if (chosen.empty()) {
        findings.push_back({"address", Finding::Level::fail, "this computer has no network address but loopback",
                            "Connect it to the network the phones are on (Wi-Fi or cable)"});
        return findings;
    }
    for (const auto& a : addresses) {
        // Several entries can carry the same address text, so entries that are down or loopback
        // are passed over, and the break below keeps it to one finding.
        if (a.ipv4 != chosen || !a.up || a.loopback) continue;
        const auto why = whyNot(a);
        if (why.empty()) findings.push_back({"address", Finding::Level::ok, "pairing links carry " + described(a), ""});
        else
            findings.push_back({"address", isLinkLocal(a.ipv4) ? Finding::Level::fail : Finding::Level::warn,
                                "pairing links carry " + described(a) + ", " + why,
                                "Connect this computer to the phones' network by Wi-Fi or cable"});
        break;
    }
    for (const auto& a : addresses) {
        // The chosen address is skipped by its text, on whichever interface it appears. An
        // unusable address here is at most a warning, even a link-local one, because pairing links
        // do not carry it.
        if (a.ipv4 == chosen || !a.up || a.loopback || a.ipv4.empty()) continue;
        const auto why = whyNot(a);
        if (why.empty())
            findings.push_back(
                {"address", Finding::Level::ok, "also " + described(a) + ": a phone may connect by address to it", ""});
        else
            findings.push_back(
                {"address", Finding::Level::warn, "also " + described(a) + ", " + why,
                 "Phones cannot use it; if the phones' network is not the first one above, connect by address"});
    }
    return findings;
}

}  // namespace tidewarden::cli
