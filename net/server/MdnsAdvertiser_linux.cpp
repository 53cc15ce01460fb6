#include "net/server/MdnsAdvertiser_linux.h"

#include "base/ThreadName.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace tidewarden::server {

// The process's one connection to the Avahi daemon, with its thread. The list of advertisers is
// touched only under Avahi's poll lock: on Avahi's thread (its callbacks hold the lock) or by an
// owner that takes it.
class MdnsPublisher {
public:
    // The running connection, or a new one; null with `error` when no daemon answers.
    static std::shared_ptr<MdnsPublisher> acquire(std::string* error) {
        std::lock_guard lock(mutex());
        if (auto existing = current().lock(); existing && !existing->failed) return existing;
        auto made = std::shared_ptr<MdnsPublisher>(new MdnsPublisher());
        if (!made->connect(error)) return nullptr;
        current() = made;
        return made;
    }

    ~MdnsPublisher() {
        if (!poll) return;
        avahi_threaded_poll_stop(poll);  // joins Avahi's thread (a no-op when it never started)
        if (client) avahi_client_free(client);
        avahi_threaded_poll_free(poll);
    }
    MdnsPublisher(const MdnsPublisher&) = delete;
    MdnsPublisher& operator=(const MdnsPublisher&) = delete;

    AvahiClient* avahiClient() const { return client; }
    AvahiThreadedPoll* avahiPoll() const { return poll; }

    // With the poll lock held.
    void add(MdnsAdvertiser* advertiser) {
        advertisers.push_back(advertiser);
        if (avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING)
            advertiser->onClientState(client, AVAHI_CLIENT_S_RUNNING);
    }
    void remove(MdnsAdvertiser* advertiser) { std::erase(advertisers, advertiser); }

private:
    MdnsPublisher() = default;

    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::weak_ptr<MdnsPublisher>& current() {
        static std::weak_ptr<MdnsPublisher> p;
        return p;
    }

    bool connect(std::string* error) {
        poll = avahi_threaded_poll_new();
        if (!poll) {
            if (error) *error = "avahi_threaded_poll_new failed";
            return false;
        }
        // Without AVAHI_CLIENT_NO_FAIL the call fails at once when no daemon answers on the bus.
        // The state callback may already run inside it, on this thread, with no advertiser yet.
        int avahiError = 0;
        client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), &MdnsPublisher::onClientState,
                                  this, &avahiError);
        if (!client) {
            if (error) *error = std::string("avahi client: ") + avahi_strerror(avahiError);
            return false;
        }
        base::nameAvahiPollThread(poll, "tw-mdns");
        if (avahi_threaded_poll_start(poll) < 0) {
            if (error) *error = "avahi_threaded_poll_start failed";
            return false;
        }
        return true;
    }

    static void onClientState(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto& self = *static_cast<MdnsPublisher*>(userdata);
        // The daemon went away: this connection is done, and the next advertiser makes another.
        if (state == AVAHI_CLIENT_FAILURE) self.failed = true;
        for (auto* advertiser : std::vector<MdnsAdvertiser*>(self.advertisers)) advertiser->onClientState(c, state);
    }

    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::vector<MdnsAdvertiser*> advertisers;
    std::atomic<bool> failed{false};
};

MdnsAdvertiser::~MdnsAdvertiser() { stop(); }

bool MdnsAdvertiser::start(const std::string& serviceName, const std::string& serviceType, std::uint16_t servicePort,
                           std::vector<std::string> txtEntries, Outcome onOutcome, std::string* error) {
    stop();
    name = serviceName;
    type = serviceType;
    port = servicePort;
    txt = std::move(txtEntries);
    outcome = std::move(onOutcome);
    {
        std::lock_guard lock(reportMutex);
        starting = true;
        reported = false;
        startError.clear();
        renames = 0;
    }

    std::string failure;
    auto shared = MdnsPublisher::acquire(&failure);
    if (shared) {
        // A refusal while it is added (a daemon that is already running answers at once) is
        // start()'s result.
        avahi_threaded_poll_lock(shared->avahiPoll());
        shared->add(this);
        avahi_threaded_poll_unlock(shared->avahiPoll());
        publisher = std::move(shared);
    }
    {
        std::lock_guard lock(reportMutex);
        starting = false;
        if (failure.empty() && reported) failure = startError;
    }
    if (!failure.empty()) {
        stop();
        if (error) *error = failure;
        return false;
    }
    return true;
}

void MdnsAdvertiser::stop() {
    if (!publisher) return;
    avahi_threaded_poll_lock(publisher->avahiPoll());
    publisher->remove(this);
    if (group) avahi_entry_group_free(group);  // withdraws the service
    group = nullptr;
    avahi_threaded_poll_unlock(publisher->avahiPoll());
    publisher.reset();  // the last advertiser ends the connection and Avahi's thread
}

void MdnsAdvertiser::report(bool established, const std::string& why) {
    Outcome callback;
    {
        std::lock_guard lock(reportMutex);
        if (reported) return;
        if (starting) {
            // Inside avahi_client_new: a refusal becomes start()'s result; an established
            // service this early is reported later, never, which is fine (nothing waits for it).
            if (!established) {
                reported = true;
                startError = why;
            }
            return;
        }
        reported = true;
        callback = outcome;
    }
    if (callback) callback(established);
}

bool MdnsAdvertiser::addService(AvahiClient* c) {
    if (!group) group = avahi_entry_group_new(c, &MdnsAdvertiser::onGroupState, this);
    if (!group) {
        report(false, std::string("avahi entry group: ") + avahi_strerror(avahi_client_errno(c)));
        return false;
    }
    AvahiStringList* list = nullptr;
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) list = avahi_string_list_add(list, it->c_str());
    int result = AVAHI_ERR_COLLISION;
    // A name that this host already publishes gets the next alternative ("Name #2"), the way an
    // mDNS responder renames a colliding service by itself.
    for (int tries = 0; result == AVAHI_ERR_COLLISION && tries < maxRenames; ++tries) {
        result = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                      name.c_str(), type.c_str(), nullptr, nullptr, port, list);
        if (result == AVAHI_ERR_COLLISION) rename();
    }
    avahi_string_list_free(list);
    if (result >= 0) result = avahi_entry_group_commit(group);
    if (result < 0) {
        report(false, std::string("avahi service: ") + avahi_strerror(result));
        return false;
    }
    return true;
}

void MdnsAdvertiser::rename() {
    char* alternative = avahi_alternative_service_name(name.c_str());
    if (alternative) name = alternative;
    avahi_free(alternative);
}

void MdnsAdvertiser::onClientState(AvahiClient* c, AvahiClientState state) {
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            if (!group || avahi_entry_group_is_empty(group)) addService(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon renames the host; our records are withdrawn and added again once it runs.
            if (group) avahi_entry_group_reset(group);
            break;
        case AVAHI_CLIENT_FAILURE:
            report(false, std::string("avahi client: ") + avahi_strerror(avahi_client_errno(c)));
            break;
        case AVAHI_CLIENT_CONNECTING: break;
    }
}

void MdnsAdvertiser::onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto& self = *static_cast<MdnsAdvertiser*>(userdata);
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED: self.report(true, {}); break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another host on the network publishes the same name: take the next alternative.
            if (++self.renames > maxRenames) {
                self.report(false, "service name collision");
                break;
            }
            self.rename();
            avahi_entry_group_reset(group);
            self.addService(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE: self.report(false, "service registration failed"); break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING: break;
    }
}

}  // namespace tidewarden::server
