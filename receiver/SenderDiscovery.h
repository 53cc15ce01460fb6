#pragma once

#include "receiver/ReceiverStore.h"
#include "net/client/MdnsBrowser.h"

#include <optional>
#include <string>
#include <vector>

namespace tidewarden::receiver {

// `skipped "NAME": REASON` (or the reason alone for an unnamed one), not yet escaped: it goes
// to the user through the front end's one place that escapes.
std::string skippedLine(const client::SkippedAdvertisement& skipped);

const PairedComputer* findPaired(const ReceiverCredentials& store, const security::SenderId& senderId);

// Which advertised computer a receiver connects to: by its advertised name when `wanted` is not
// empty, else the one paired computer on the network. Advertisements that share a sender id are
// one computer (its interfaces, or a host that shows a paired computer's public id: the receiver
// tells them apart by the pinned certificate once connected).
struct SenderChoice {
    enum class Kind {
        found,      // `sender` and `computer` hold it
        none,       // nothing fitting is advertised (yet)
        several,    // `names` lists the paired computers advertised
        notPaired,  // an advertisement has the wanted name, but its sender id is not a paired one
    };
    Kind kind = Kind::none;
    client::AdvertisedSender sender;
    PairedComputer computer;
    std::vector<std::string> names;
};
SenderChoice chooseAdvertised(const std::vector<client::AdvertisedSender>& shown, const ReceiverCredentials& store,
                              const std::string& wanted);

// The advertisement of an already chosen computer: by its sender id, preferring the name it had.
std::optional<client::AdvertisedSender> findAdvertised(const std::vector<client::AdvertisedSender>& shown,
                                                       const security::SenderId& senderId, const std::string& name);

}  // namespace tidewarden::receiver
