#pragma once

#include "cli/Findings.h"

#include <optional>
#include <vector>

namespace tidewarden::cli {

// What this computer's firewall (ufw, firewalld, or nftables rules, which iptables-nft keeps too)
// does with a phone's connection to the listener (TCP `port`, or the whole range 50000-64999) and
// with mDNS (UDP 5353): read from its files and `nft list ruleset`, nothing changed. Each one it
// blocks is a failure with the one command that opens it.
std::vector<Finding> firewallFindings(std::optional<int> port);

}  // namespace tidewarden::cli
