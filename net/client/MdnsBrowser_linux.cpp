// The mDNS browser on the Avahi client library, with Avahi's threaded poll.
#include "base/ThreadName.h"
#include "net/client/MdnsBrowser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

namespace tidewarden::client {
namespace {

// Finds services of one mDNS type on the local network and keeps a table of those whose record is
// valid. Avahi's thread runs the callbacks: a browse event adds a service and queues its key, a
// limited number of resolvers work through the queue, and an answer either fills in the sender or
// drops the entry with a reason. The owner reads copies under the same mutex, and a growing
// generation number tells it when to look again. start() builds poll, client and browser in that
// order before the thread runs; stop() joins the thread before freeing them.
constexpr const char* kServiceType = "_tidewarden._tcp";
constexpr std::size_t kMaxTxtEntries = 64;
constexpr std::size_t kMaxReported = 4096;  // (name, reason) pairs remembered as already reported

}  // namespace

// Everything below the mutex is shared between Avahi's thread (callbacks) and the owner; the
// Avahi handles are touched by the owner only while Avahi's thread is not running.
struct MdnsBrowser::State {
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string>;  // interface, protocol, name, domain
    // A new service goes from waiting, to having a resolver, to resolved. After refresh() a
    // service is waiting or has a resolver while still resolved, so its last good record stays
    // listed until the new answer arrives.
    struct Service {
        AvahiServiceResolver* resolver = nullptr;
        bool waiting = false;   // queued for resolution
        bool resolved = false;  // valid record: `sender` holds it
        std::uint64_t order = 0;
        AdvertisedSender sender;
    };

    // Null means not started: stop() and refresh() return at once on it.
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::uint64_t generation = 0;
    std::map<Key, Service> services;
    // May hold keys that are out of date. If a queued service is removed and announced again, its
    // key is here twice; the first one popped clears the waiting flag and the second is then
    // passed over.
    std::deque<Key> waiting;
    // Equals the number of services whose resolver is set, so the pointer and this count must
    // change together under the mutex. A missed decrement would take away a slot until stop().
    std::size_t resolving = 0;
    std::uint64_t nextOrder = 0;
    bool allForNow = false;
    std::string failure;
    std::vector<SkippedAdvertisement> skipped;
    std::set<std::pair<std::string, std::string>> reported;

    // With the mutex held.
    void bump() {
        ++generation;
        changed.notify_all();
    }
    // Records a reason once per name, for as long as the object lives: a second identical pair
    // fails to insert and returns. Once kMaxReported pairs are remembered, new ones are dropped
    // too, which bounds both containers. It does not wake waiters; that is left to the caller.
    void skip(const std::string& name, const std::string& reason) {
        if (reported.size() >= kMaxReported || !reported.emplace(name, reason).second) return;
        skipped.push_back({name, reason});
    }
    // Keeps the first failure, since later ones are often its consequences, but wakes waiters each
    // time.
    void fail(const std::string& sentence) {
        if (failure.empty()) failure = sentence;
        bump();
    }
    // Starts resolutions while there is room (Avahi's thread, mutex held).
    void resolveWaiting() {
        // An entry that is gone or no longer waiting takes no slot, and neither does a resolver
        // that could not be created, so the loop goes on to the next key until the slots are full
        // or the queue is empty.
        while (resolving < kMaxResolving && !waiting.empty()) {
            const Key key = waiting.front();
            waiting.pop_front();
            const auto it = services.find(key);
            if (it == services.end() || !it->second.waiting) continue;
            it->second.waiting = false;
            const auto& [interface, protocol, name, domain] = key;
            it->second.resolver =
                avahi_service_resolver_new(client, interface, protocol, name.c_str(), kServiceType, domain.c_str(),
                                           AVAHI_PROTO_INET, AvahiLookupFlags(0), &State::onResolved, this);
            if (it->second.resolver) {
                ++resolving;
            } else {
                skip(name,
                     std::string("it could not be resolved (") + avahi_strerror(avahi_client_errno(client)) + ")");
                services.erase(it);
            }
        }
    }

    // Avahi can call this from inside avahi_client_new, before the client member is assigned, so
    // the error is read from the handle passed in.
    static void onClient(AvahiClient* c, AvahiClientState s, void* userdata) {
        auto& self = *static_cast<State*>(userdata);
        if (s != AVAHI_CLIENT_FAILURE) return;
        std::lock_guard lock(self.mutex);
        self.fail(std::string("the mDNS daemon went away (") + avahi_strerror(avahi_client_errno(c)) + ")");
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                         const char* name, const char*, const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto& self = *static_cast<State*>(userdata);
        std::lock_guard lock(self.mutex);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                Key key{interface, protocol, name ? name : "", domain ? domain : ""};
                // A service already in the table keeps its order and its record; a repeated
                // announcement does not queue it again.
                if (self.services.count(key)) break;
                if (self.services.size() >= kMaxServices) {
                    // The empty name makes this one pair for the whole network, so it is reported
                    // once however many services are turned away.
                    self.skip({}, "too many advertisements on the network; the rest are ignored");
                    break;
                }
                auto& service = self.services[key];
                service.waiting = true;
                service.order = self.nextOrder++;
                self.waiting.push_back(std::move(key));
                self.resolveWaiting();
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                const auto it = self.services.find(Key{interface, protocol, name ? name : "", domain ? domain : ""});
                if (it == self.services.end()) break;
                // Freeing the resolver keeps its callback from firing for an entry that is about
                // to go, and gives its slot to the next key in the queue.
                if (it->second.resolver) {
                    avahi_service_resolver_free(it->second.resolver);
                    --self.resolving;
                }
                self.services.erase(it);  // a queued key finds nothing and is dropped
                self.resolveWaiting();
                break;
            }
            case AVAHI_BROWSER_ALL_FOR_NOW: self.allForNow = true; break;
            case AVAHI_BROWSER_FAILURE:
                self.fail(std::string("mDNS browsing failed (") + avahi_strerror(avahi_client_errno(self.client)) +
                          ")");
                // fail() has already bumped the generation.
                return;
            case AVAHI_BROWSER_CACHE_EXHAUSTED: return;
        }
        self.bump();
    }

    // Each resolver is used for one answer and then freed, so later changes to a record are picked
    // up by refresh(), not by a resolver left open. Any answer without a usable IPv4 address, port
    // and TXT record removes the service, even if an earlier answer was valid.
    static void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiResolverEvent event, const char* name, const char*, const char* domain, const char*,
                           const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                           void* userdata) {
        auto& self = *static_cast<State*>(userdata);
        std::lock_guard lock(self.mutex);
        const std::string instance = name ? name : "";
        const auto it = self.services.find(Key{interface, protocol, instance, domain ? domain : ""});
        avahi_service_resolver_free(resolver);
        if (it == self.services.end() || it->second.resolver != resolver) return;  // cannot happen: removal frees it
        it->second.resolver = nullptr;
        it->second.resolved = false;  // until this answer proves valid (it may be a second one)
        --self.resolving;
        if (event != AVAHI_RESOLVER_FOUND) {
            self.skip(instance, std::string("it could not be resolved (") +
                                    avahi_strerror(avahi_client_errno(self.client)) + ")");
        } else if (!address || address->proto != AVAHI_PROTO_INET) {
            self.skip(instance, "it has no IPv4 address");
        } else if (port == 0) {
            self.skip(instance, "it advertises port 0");
        } else {
            std::vector<std::string> entries;
            // TXT entries are copied by length because they are counted bytes and may contain a
            // zero. Entries past the first kMaxTxtEntries are not read, so a key placed after them
            // counts as absent.
            for (AvahiStringList* e = txt; e && entries.size() < kMaxTxtEntries; e = avahi_string_list_get_next(e))
                entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(e)),
                                     avahi_string_list_get_size(e));
            std::string reason;
            if (const auto id = readSenderTxt(entries, &reason)) {
                char text[AVAHI_ADDRESS_STR_MAX] = {};
                avahi_address_snprint(text, sizeof text, address);
                it->second.resolved = true;
                it->second.sender = {instance, text, port, *id};
            } else {
                self.skip(instance, reason);
            }
        }
        // Skipped services are not kept: the daemon reports each service once until it changes,
        // and only valid ones count against the limit.
        if (!it->second.resolved) self.services.erase(it);
        // Comes after the decrement above, so the slot just released can go to the next queued
        // key.
        self.resolveWaiting();
        self.bump();
    }
};

MdnsBrowser::MdnsBrowser() : state_(std::make_shared<State>()) {}

// The callbacks hold a plain pointer to the state, so Avahi's thread must be joined before state_
// is released.
MdnsBrowser::~MdnsBrowser() { stop(); }

// Restarts if already running. `error` must not be null: it is written on every failure, and left
// alone on success. A failure here is returned through it and does not show in failure().
bool MdnsBrowser::start(std::string* error) {
    stop();
    auto& s = *state_;
    s.poll = avahi_threaded_poll_new();
    if (!s.poll) {
        *error = "avahi_threaded_poll_new failed";
        return false;
    }
    // Fails at once when no daemon answers on the bus (no AVAHI_CLIENT_NO_FAIL).
    int avahiError = 0;
    s.client =
        avahi_client_new(avahi_threaded_poll_get(s.poll), AvahiClientFlags(0), &State::onClient, &s, &avahiError);
    if (s.client)
        s.browser = avahi_service_browser_new(s.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kServiceType, nullptr,
                                              AvahiLookupFlags(0), &State::onBrowse, &s);
    std::string failure;
    if (!s.client) failure = std::string("no mDNS daemon answers (") + avahi_strerror(avahiError) + ")";
    else if (!s.browser)
        failure = std::string("mDNS browsing failed (") + avahi_strerror(avahi_client_errno(s.client)) + ")";
    else {
        base::nameAvahiPollThread(s.poll, "tw-mdns-browse");
        if (avahi_threaded_poll_start(s.poll) < 0) failure = "avahi_threaded_poll_start failed";
    }
    // The message was built before this point because stop() frees the client that the error code
    // is read from.
    if (!failure.empty()) {
        stop();
        *error = failure;
        return false;
    }
    return true;
}

// Can be called repeatedly. The generation, the order counter, the untaken skips and the reported
// pairs survive, so a waiter sees the number move on and a restart does not repeat old reports.
void MdnsBrowser::stop() {
    auto& s = *state_;
    if (!s.poll) return;
    avahi_threaded_poll_stop(s.poll);           // joins Avahi's thread (a no-op when it never started)
    if (s.client) avahi_client_free(s.client);  // frees the browser and the resolvers with it
    avahi_threaded_poll_free(s.poll);
    s.poll = nullptr;
    s.client = nullptr;
    s.browser = nullptr;
    // Locked only after the join: a callback waiting for this mutex would otherwise keep the
    // thread from ending, and both sides would hang.
    std::lock_guard lock(s.mutex);
    s.services.clear();
    s.waiting.clear();
    s.resolving = 0;
    s.allForNow = false;
    s.failure.clear();
    s.bump();
}

// Asks again about services that are resolved and idle; those queued or being resolved will get a
// fresh answer anyway. The poll lock must be taken before the mutex, because a callback already
// holds it when it locks the mutex; the reverse order could deadlock.
void MdnsBrowser::refresh() {
    auto& s = *state_;
    if (!s.poll) return;
    avahi_threaded_poll_lock(s.poll);  // Avahi's calls from this thread, then the state, as its thread does
    {
        std::lock_guard lock(s.mutex);
        for (auto& [key, service] : s.services) {
            if (!service.resolved || service.resolver || service.waiting) continue;
            service.waiting = true;
            s.waiting.push_back(key);
        }
        s.resolveWaiting();
    }
    avahi_threaded_poll_unlock(s.poll);
}

// True once Avahi has delivered its first batch and no resolution is queued or running. An empty
// network settles as well, and refresh() can make it false again.
bool MdnsBrowser::settled() const {
    std::lock_guard lock(state_->mutex);
    return state_->allForNow && state_->waiting.empty() && state_->resolving == 0;
}

std::string MdnsBrowser::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

// Lists the senders in the order they were first seen, since the map itself sorts by interface,
// protocol, name and domain. The pointers stay valid because the mutex is held until the copies
// are made. A sender seen on two interfaces has two keys and appears twice.
std::vector<AdvertisedSender> MdnsBrowser::senders() const {
    std::lock_guard lock(state_->mutex);
    std::vector<const State::Service*> resolved;
    for (const auto& [key, service] : state_->services)
        if (service.resolved) resolved.push_back(&service);
    std::sort(resolved.begin(), resolved.end(), [](auto* a, auto* b) { return a->order < b->order; });
    std::vector<AdvertisedSender> out;
    for (const auto* service : resolved) out.push_back(service->sender);
    return out;
}

// Hands over the list and leaves it empty, so each skip is returned once.
std::vector<SkippedAdvertisement> MdnsBrowser::takeSkipped() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->skipped, {});
}

std::uint64_t MdnsBrowser::generation() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
}

// Returns at once if the generation has already moved, so a change between two calls is not lost:
// with `seen` 7 and the generation at 9, it returns 9 without waiting. A result equal to `seen`
// means the time ran out.
std::uint64_t MdnsBrowser::waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->generation != seen; });
    return state_->generation;
}

}  // namespace tidewarden::client
