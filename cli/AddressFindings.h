#pragma once

#include "base/LocalAddress.h"
#include "cli/Findings.h"

#include <string>
#include <vector>

namespace tidewarden::cli {

// What an interface's name says it is, for a phone on the local network.
enum class InterfaceKind {
    adapter,    // a wired or wireless adapter: what phones reach
    vpn,        // tun, tap, wg, ppp, tailscale, zt: a tunnel elsewhere
    container,  // docker, br-, veth, virbr, lxc, podman, cni: a bridge inside this computer
    other,
};
InterfaceKind interfaceKind(const std::string& name);

// The address a pairing link would carry (the same rule), then every other IPv4 address, each
// flagged when phones cannot use it: a VPN's, a container bridge's, or link-local (169.254/16, no
// DHCP answer). No address but loopback fails.
std::vector<Finding> addressFindings(const std::vector<base::InterfaceAddress>& addresses);

}  // namespace tidewarden::cli
