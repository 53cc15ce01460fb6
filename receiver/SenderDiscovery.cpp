#include "receiver/SenderDiscovery.h"

#include "security/Encoding.h"

#include <algorithm>

namespace tidewarden::receiver {

std::string skippedLine(const client::SkippedAdvertisement& s) {
    return s.name.empty() ? s.reason : "skipped \"" + s.name + "\": " + s.reason;
}

const PairedComputer* findPaired(const ReceiverCredentials& store, const security::SenderId& senderId) {
    for (const auto& c : store.computers)
        if (c.senderId == senderId) return &c;
    return nullptr;
}

SenderChoice chooseAdvertised(const std::vector<client::AdvertisedSender>& shown, const ReceiverCredentials& store,
                              const std::string& wanted) {
    SenderChoice choice;
    std::vector<security::SenderId> ids;  // the paired computers advertised, in order
    bool namedButUnpaired = false;
    for (const auto& s : shown) {
        if (!wanted.empty() && s.name != wanted) continue;
        const auto* paired = findPaired(store, s.senderId);
        if (!paired) {
            namedButUnpaired = !wanted.empty();
            continue;
        }
        // The same computer shows once per network interface, and its public id may be shown by
        // another host as well (an impostor, which its certificate gives away once connected):
        // one sender id, one choice.
        if (std::find(ids.begin(), ids.end(), s.senderId) != ids.end()) continue;
        if (ids.empty()) {
            choice.sender = s;
            choice.computer = *paired;
        }
        ids.push_back(s.senderId);
        choice.names.push_back(s.name);
    }
    if (ids.size() == 1) choice.kind = SenderChoice::Kind::found;
    else if (ids.size() > 1) choice.kind = SenderChoice::Kind::several;
    else choice.kind = namedButUnpaired ? SenderChoice::Kind::notPaired : SenderChoice::Kind::none;
    return choice;
}

std::optional<client::AdvertisedSender> findAdvertised(const std::vector<client::AdvertisedSender>& shown,
                                                       const security::SenderId& senderId, const std::string& name) {
    std::optional<client::AdvertisedSender> found;
    for (const auto& s : shown) {
        if (s.senderId != senderId) continue;
        if (s.name == name) return s;
        if (!found) found = s;
    }
    return found;
}

}  // namespace tidewarden::receiver
