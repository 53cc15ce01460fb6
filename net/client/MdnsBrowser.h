#pragma once

#include "security/Bytes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tidewarden::client {

// A Tidewarden computer as its mDNS advertisement shows it.
struct AdvertisedSender {
    std::string name;  // the service instance name (the source name), as advertised: untrusted text
    std::string host;  // IPv4 address in dotted form
    std::uint16_t port = 0;
    security::SenderId senderId{};
};

// An advertisement that was not taken, and why (one short phrase).
struct SkippedAdvertisement {
    std::string name;  // untrusted text
    std::string reason;
};

// Reads the TXT entries ("key=value") of a "_tidewarden._tcp" advertisement: "v" must be "1" and
// "id" 32 hex digits. The sender id, or nullopt with the reason in *reason. Never trusts the
// entries' sizes or contents.
std::optional<security::SenderId> readSenderTxt(const std::vector<std::string>& entries, std::string* reason);

// Browses "_tidewarden._tcp" over IPv4 and resolves what it finds, on a thread of its own (the
// mDNS library's). Every method may be called from any one owning thread; what the browser learns
// is read as snapshots. Bounded however many advertisements the network carries: a few
// resolutions at a time, a fixed number of services kept, each skipped record reported once.
class MdnsBrowser {
public:
    MdnsBrowser();
    ~MdnsBrowser();
    MdnsBrowser(const MdnsBrowser&) = delete;
    MdnsBrowser& operator=(const MdnsBrowser&) = delete;

    // Starts browsing. False, with one sentence in *error, when no mDNS daemon answers.
    bool start(std::string* error);
    // Ends browsing; nothing runs after it returns. start() may be called again.
    void stop();

    // Resolves every valid service again. The daemon reports a service once while its name stays
    // advertised, so a computer that came back under the same name on another port is only seen
    // by resolving it anew.
    void refresh();

    // True once the daemon gave everything it knew when browsing began and every service seen by
    // then is resolved or skipped.
    bool settled() const;
    // The daemon failed or went away after start(); the sentence, else empty.
    std::string failure() const;
    // Every service currently advertised with a valid record, in the order they were resolved.
    std::vector<AdvertisedSender> senders() const;
    // The records skipped since the last call, each (name, reason) once.
    std::vector<SkippedAdvertisement> takeSkipped();

    // Grows each time senders(), settled(), failure() or the skipped records change.
    std::uint64_t generation() const;
    // Waits until generation() differs from `seen` or `timeout` passes; the generation then.
    std::uint64_t waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const;

    static constexpr std::size_t kMaxServices = 4096;  // valid or waiting to be resolved
    static constexpr std::size_t kMaxResolving = 16;   // resolutions under way at once

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tidewarden::client
