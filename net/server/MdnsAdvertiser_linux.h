#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>

namespace tidewarden::server {

class MdnsPublisher;

// Publishes one DNS-SD service through the Avahi daemon. Every advertiser of the process shares
// one connection to the daemon and one Avahi thread ("tw-mdns"), made with the first advertiser
// and ended with the last; each has an entry group of its own on it.
//
// start() and stop() are called from one owning thread (the server's queue), never from Avahi's.
// The outcome callback runs on Avahi's thread, at most once: `true` once the daemon has
// established the service, `false` when the daemon went away or refused the service. A name
// already taken on the network is replaced by Avahi's next alternative ("Name #2"), as mDNS
// responders do.
class MdnsAdvertiser {
public:
    using Outcome = std::function<void(bool established)>;

    MdnsAdvertiser() = default;
    ~MdnsAdvertiser();
    MdnsAdvertiser(const MdnsAdvertiser&) = delete;
    MdnsAdvertiser& operator=(const MdnsAdvertiser&) = delete;

    // Starts publishing `name` as an instance of `type` (e.g. "_tidewarden._tcp") on `port` over
    // IPv4 with the given TXT entries ("key=value"). False, with the reason in `error`, when no
    // daemon answers or it refuses the service at once; nothing is left running then.
    bool start(const std::string& name, const std::string& type, std::uint16_t port, std::vector<std::string> txt,
               Outcome outcome, std::string* error);

    // Withdraws the service (and, with the last advertiser, ends the connection and Avahi's
    // thread); no callback after it returns.
    void stop();

private:
    friend class MdnsPublisher;
    // On Avahi's thread (or with its lock held): the shared client's state changed.
    void onClientState(AvahiClient* client, AvahiClientState state);
    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);
    bool addService(AvahiClient* client);
    void rename();

    static constexpr int maxRenames = 20;
    void report(bool established, const std::string& why);

    std::shared_ptr<MdnsPublisher> publisher;
    AvahiEntryGroup* group = nullptr;
    std::string name, type;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
    Outcome outcome;
    int renames = 0;  // collisions reported by the daemon (Avahi's thread)

    std::mutex reportMutex;  // Avahi's thread vs. start() on the owner's thread
    bool starting = false;   // callbacks during start() are answered by start()'s result
    bool reported = false;
    std::string startError;
};

}  // namespace tidewarden::server
