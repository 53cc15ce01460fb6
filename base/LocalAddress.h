#pragma once

#include <string>
#include <vector>

namespace tidewarden::base {

// One IPv4 address of a network interface, as the system lists it.
struct InterfaceAddress {
    std::string interfaceName;
    bool up = false;
    bool loopback = false;
    std::string ipv4;  // dotted decimal
};

// The address the pairing link carries: the first up, non-loopback address on a wired or
// wireless adapter (a name starting "en", "eth" or "wl"), else the first up, non-loopback address;
// empty when there is none. localIPv4() applies this to the system's list.
std::string chooseLocalIPv4(const std::vector<InterfaceAddress>& addresses);

// Every IPv4 address of this computer's interfaces, in the system's order.
std::vector<InterfaceAddress> interfaceAddresses();

// This computer's IPv4 address for the pairing link: chooseLocalIPv4 over the system's list.
std::string localIPv4();

}  // namespace tidewarden::base
