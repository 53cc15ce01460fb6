/*
 * Lists the IPv4 addresses getifaddrs() reports and picks one of them. The choice works on a plain
 * vector, apart from the system call, so it can be run on any list.
 */
#include "base/LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace tidewarden::base {

namespace {
bool isAdapterName(const std::string& name) {
    return name.rfind("en", 0) == 0 || name.rfind("eth", 0) == 0 || name.rfind("wl", 0) == 0;
}
}  // namespace

std::string chooseLocalIPv4(const std::vector<InterfaceAddress>& addresses) {
    std::string fallback;
    for (const auto& a : addresses) {
        if (!a.up || a.loopback || a.ipv4.empty()) continue;
        if (isAdapterName(a.interfaceName)) return a.ipv4;
        // Only remembered, since a later wired or wireless adapter still wins: tun0 followed by
        // eth0 gives eth0's address.
        if (fallback.empty()) fallback = a.ipv4;
    }
    return fallback;
}

std::vector<InterfaceAddress> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface may have no address at all, and the cast below holds only for AF_INET.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        addresses.push_back({entry->ifa_name ? entry->ifa_name : "", (entry->ifa_flags & IFF_UP) != 0,
                             (entry->ifa_flags & IFF_LOOPBACK) != 0, text});
    }
    // Names and addresses were copied into strings above, so nothing points into the list any
    // more.
    freeifaddrs(list);
    return addresses;
}

std::string localIPv4() { return chooseLocalIPv4(interfaceAddresses()); }

}  // namespace tidewarden::base
