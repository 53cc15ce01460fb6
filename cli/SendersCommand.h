#pragma once

#include "net/client/MdnsBrowser.h"

#include <string>
#include <vector>

namespace tidewarden::cli {

// `tidewarden senders`: lists the Tidewarden computers that mDNS shows. Returns the exit status.
int runSenders(const std::vector<std::string>& args);

// `sender: "NAME" HOST:PORT id=HEXID paired|new`, the name escaped for a terminal.
std::string senderLine(const client::AdvertisedSender& sender, bool paired);

}  // namespace tidewarden::cli
