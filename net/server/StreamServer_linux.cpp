// The stream server's transport on Linux: Asio for the serial queue, the tick, the TCP
// listener and the connections; Avahi for the mDNS advertisement.
//
// Threads: every server of the process runs on one engine (ServerEngine_linux.h), an
// asio::io_context with a small pool of I/O threads. The server's serial queue is a strand on it:
// every handler, timer and posted closure of this transport runs there, so its members need no
// locks, and nothing here ever blocks, so no server delays another. Avahi runs on its own thread
// and only posts its outcome to the queue. Handlers hold weak references to the transport and do
// nothing once it is gone (the server that owns it goes with it); a closing connection's handlers
// hold only the connection, so its last bytes still go out after the server has been destroyed.

#include "base/ThreadName.h"
#include "net/protocol/ProtocolFraming.h"
#include "net/server/MdnsAdvertiser_linux.h"
#include "net/server/ServerEngine_linux.h"
#include "net/server/StreamServer.h"
#include "net/server/StreamServerImpl.h"
#include "security/Encoding.h"

#include <asio.hpp>

#include <netinet/in.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace tidewarden::server {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Once the system has refused mDNS advertising, no later server in this process tries again.
std::atomic<bool> mdnsRefused{false};

constexpr std::size_t maxReceive = 65536;
constexpr int dscpExpedited = 0xB8;  // DSCP EF in the IP TOS byte: interactive voice
constexpr int sameportRetries = 12;  // address-in-use retries before any port will do
constexpr auto sameportRetryDelay = 150ms;
constexpr auto anyPortDelay = 50ms;
constexpr auto closeGrace = 1s;  // a graceful close ends within this, whatever happens
constexpr std::size_t spareWriteBuffers = 4;
const char* const serviceType = "_tidewarden._tcp";

using TypeOfService = asio::detail::socket_option::integer<IPPROTO_IP, IP_TOS>;

// One accepted TCP connection.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), closeTimer(socket.get_executor()) {}

    tcp::socket socket;
    std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(maxReceive);
    std::deque<std::vector<std::uint8_t>> writes;  // queued in call order; front is being written
    std::vector<std::vector<std::uint8_t>> spare;  // emptied write buffers, reused
    bool writing = false;
    bool closing = false;  // forgotten by the server; sending what is queued, then closing
    asio::steady_timer closeTimer;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// The last steps of a graceful close, needing nothing but the connection.
void finishClose(const ConnectionPtr& conn) {
    asio::error_code ignored;
    conn->socket.close(ignored);
    conn->closeTimer.cancel();
}

// Reads and discards until the other side closes (or the grace timer closes the socket), so that
// unread bytes never turn our close into a reset that could destroy the last message.
void drainUntilClosed(const ConnectionPtr& conn) {
    conn->socket.async_read_some(asio::buffer(conn->readBuffer), [conn](const asio::error_code& ec, std::size_t) {
        if (ec) finishClose(conn);
        else drainUntilClosed(conn);
    });
}

void shutdownSending(const ConnectionPtr& conn) {
    asio::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The advertised instance name: DNS-SD labels are at most 63 bytes.
std::string instanceName(const std::string& name) {
    const auto cut = protocol::truncateUtf8(name, 63);
    return cut.empty() ? std::string("Tidewarden") : cut;
}

class LinuxTransport final : public server::Transport, public std::enable_shared_from_this<LinuxTransport> {
public:
    explicit LinuxTransport(StreamServerImpl& owner)
        : server(owner), engine(server::ServerEngine::acquire()), strand(engine->makeStrand()), rebindTimer(strand) {}

    // The server's destructor calls shutdown(); the transport may outlive it only as the target of
    // handlers that find it shut down.
    ~LinuxTransport() override {
        if (tick) engine->removeTick(tick);
    }

    void shutdown() override {
        if (shutDown) return;
        shutDown = true;
        // Stop everything on the queue itself, where the transport state lives. Lingering closes
        // go on on the engine, which ends with the last server once they are through.
        if (onQueue()) {
            shutdownOnQueue();
        } else {
            // Another server's handler that ends this one would wait for the engine it runs on.
            assert(!engine->onEngineThread() && "a server ends on its own queue or off the engine");
            std::promise<void> done;
            asio::post(strand, [this, &done] {
                shutdownOnQueue();
                done.set_value();
            });
            done.get_future().wait();
        }
    }

    void post(std::function<void()> fn) override { asio::post(strand, std::move(fn)); }

    void runSync(std::function<void()> fn) override {
        // On any I/O thread of the engine this could wait for itself (the pool is one thread by default).
        assert(!engine->onEngineThread() && "runSync on the engine would wait for itself");
        std::promise<void> done;
        asio::post(strand, [&fn, &done] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    bool start() override {
        if (!engine->tickValid()) {
            server.log("could not create the tick timer");
            server.markFailed();
            return false;
        }
        const bool advertise = server.config().advertise && !mdnsRefused.load();
        if (!createListener(advertise, server.config().port)) return false;
        active = true;
        addTick();
        armTick(std::chrono::steady_clock::now());
        return true;
    }

    void stop() override {
        active = false;
        if (tick) engine->removeTick(tick);
        tick.reset();
        rebindTimer.cancel();
        closeListener();
    }

    bool isActive() const override { return active; }

    void wakeTick() override {
        if (active) armTick(std::chrono::steady_clock::now());
    }

    server::PacketPhase* packetPhase() override { return &engine->phase(); }

    void write(std::uint64_t id, const std::uint8_t* data, std::size_t length) override {
        const auto it = connections.find(id);
        if (it == connections.end()) return;
        auto bytes = takeSpare(*it->second);
        bytes.assign(data, data + length);
        queueWrite(id, it->second, std::move(bytes));
    }

    void writeBuffer(std::uint64_t id, std::vector<std::uint8_t>& bytes) override {
        const auto it = connections.find(id);
        if (it == connections.end()) return;
        auto replacement = takeSpare(*it->second);
        queueWrite(id, it->second, std::move(bytes));
        bytes = std::move(replacement);
    }

    void close(std::uint64_t id) override {
        const auto it = connections.find(id);
        if (it == connections.end()) return;
        const auto conn = std::move(it->second);
        connections.erase(it);
        asio::error_code ignored;
        conn->socket.close(ignored);  // pending operations end as aborted, with no callbacks
    }

    void closeAfterSending(std::uint64_t id) override {
        const auto it = connections.find(id);
        if (it == connections.end()) return;
        const auto conn = std::move(it->second);
        connections.erase(it);
        conn->closing = true;
        conn->closeTimer.expires_after(closeGrace);
        conn->closeTimer.async_wait([conn](const asio::error_code& ec) {
            if (!ec) finishClose(conn);
        });
        if (!conn->writing) shutdownSending(conn);
        // The receive loop keeps reading (and now discards) until the other side closes.
    }

private:
    // One listening socket, replaced as a whole on every rebind.
    struct Listener {
        explicit Listener(const server::ServerEngine::Strand& strand) : acceptor(strand), retryTimer(strand) {}
        tcp::acceptor acceptor;
        asio::steady_timer retryTimer;  // accept errors other than cancellation
        std::unique_ptr<MdnsAdvertiser> mdns;
        std::uint64_t generation = 0;
        bool advertise = false;
        std::uint16_t requestedPort = 0;
    };

    bool onQueue() const { return strand.running_in_this_thread(); }

    // A handler that calls `fn(server, args...)` on the queue if the server still exists.
    template <typename Fn>
    auto guarded(Fn fn) {
        return [weak = weak_from_this(), fn = std::move(fn)](auto&&... args) mutable {
            if (const auto strong = weak.lock()) fn(*strong, std::forward<decltype(args)>(args)...);
        };
    }

    // An emptied buffer of an earlier write, or a new one.
    static std::vector<std::uint8_t> takeSpare(Connection& conn) {
        if (conn.spare.empty()) return {};
        auto bytes = std::move(conn.spare.back());
        conn.spare.pop_back();
        return bytes;
    }

    void queueWrite(std::uint64_t id, const ConnectionPtr& conn, std::vector<std::uint8_t> bytes) {
        conn->writes.push_back(std::move(bytes));
        if (!conn->writing) writeNext(weak_from_this(), id, conn);
    }

    bool owns(std::uint64_t id, const ConnectionPtr& conn) const {
        const auto it = connections.find(id);
        return it != connections.end() && it->second == conn;
    }

    void shutdownOnQueue() {
        server.teardown();
        stop();
        // teardown() closed every peer; anything left would be a connection without a peer.
        for (auto& entry : connections) {
            asio::error_code ignored;
            entry.second->socket.close(ignored);
        }
        connections.clear();
    }

    // --- tick ---------------------------------------------------------------------------------

    // The next tick at `when`, instead of whenever it was due: the engine's one timer wakes for
    // it, with the other servers due then.
    void addTick() {
        if (!tick) tick = engine->addTick(strand, guarded([](LinuxTransport& self) { self.onTick(); }));
    }

    void armTick(std::chrono::steady_clock::time_point when) {
        if (tick) engine->schedule(*tick, when);
    }

    void onTick() {
        if (!active) return;
        server.tick();
        const auto now = std::chrono::steady_clock::now();
        if (!active) return;  // the tick stopped the server
        if (!server.anyListening()) {
            // Nobody to send to: sleep until the next ping, timeout or expiry (wakeTick brings the
            // packet schedule back when a phone starts listening).
            armTick(now + server.untilNextTick(server.now()));
        } else {
            // Once per packet: when the producer is due to have written its last frame, so it
            // leaves as soon as it is complete; earlier for a ping or a timeout.
            armTick(now + std::min(server.untilNextPacket(now), server.untilNextTick(server.now())));
        }
    }

    // --- listener -----------------------------------------------------------------------------

    bool createListener(bool advertise, std::uint16_t port) {
        auto l = std::make_unique<Listener>(strand);
        l->generation = ++listenerGeneration;
        l->advertise = advertise;
        l->requestedPort = port;

        asio::error_code ec;
        l->acceptor.open(tcp::v4(), ec);
        if (ec) {
            server.log("could not create listener");
            server.markFailed();
            return false;
        }
        asio::error_code ignored;
        l->acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
        l->acceptor.set_option(TypeOfService(dscpExpedited), ignored);
        l->acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
        if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);

        const auto generation = l->generation;
        listener = std::move(l);
        // Readiness and failure arrive as events on the queue, like a listener's state changes.
        if (ec)
            asio::post(strand,
                       guarded([generation, ec](LinuxTransport& self) { self.listenerFailed(generation, ec); }));
        else asio::post(strand, guarded([generation](LinuxTransport& self) { self.listenerReady(generation); }));
        return true;
    }

    bool isCurrent(std::uint64_t generation) const { return listener && listener->generation == generation; }

    void closeListener() {
        if (!listener) return;
        listener->mdns.reset();  // withdraws the service, joins Avahi's thread
        asio::error_code ignored;
        listener->acceptor.close(ignored);
        listener->retryTimer.cancel();
        listener.reset();
    }

    void listenerReady(std::uint64_t generation) {
        if (!isCurrent(generation)) return;
        asio::error_code ec;
        boundPort = listener->acceptor.local_endpoint(ec).port();
        bindAttempts = 0;
        acceptNext(generation);
        if (listener->advertise && startAdvertising(generation)) server.onListening(boundPort, true, "");
        else if (listener->advertise) advertisingRefused(generation);
        else server.onListening(boundPort, false, ", not advertised");
    }

    void listenerFailed(std::uint64_t generation, const asio::error_code& ec) {
        if (!isCurrent(generation)) return;
        server.log("listener failed: " + std::to_string(ec.value()));
        if (ec == asio::error::address_in_use && listener->requestedPort != 0) {
            if (bindAttempts++ >= sameportRetries) {
                server.log("port " + std::to_string(listener->requestedPort) + " is in use; using another");
                rebind(generation, listener->advertise, 0, anyPortDelay);
            } else {
                rebind(generation, listener->advertise, listener->requestedPort, sameportRetryDelay);
            }
            return;
        }
        server.markFailed();
    }

    void rebind(std::uint64_t generation, bool advertise, std::uint16_t port, std::chrono::milliseconds delay) {
        rebindTimer.expires_after(delay);
        rebindTimer.async_wait(guarded([generation, advertise, port](LinuxTransport& self, const asio::error_code& ec) {
            if (ec || !self.isCurrent(generation)) return;
            self.closeListener();
            if (!self.createListener(advertise, port)) self.server.markFailed();
        }));
    }

    // --- mDNS ---------------------------------------------------------------------------------

    bool startAdvertising(std::uint64_t generation) {
        auto mdns = std::make_unique<MdnsAdvertiser>();
        const auto& id = server.senderId();
        std::vector<std::string> txt = {"v=1", "id=" + security::toHex(id.data(), id.size())};
        // Avahi's thread only posts the outcome to the queue; the engine outlives every listener.
        auto outcome = [queue = strand, weak = weak_from_this(), generation](bool established) {
            if (established) return;
            asio::post(queue, [weak, generation] {
                if (const auto strong = weak.lock()) strong->advertisingRefused(generation);
            });
        };
        std::string error;
        if (!mdns->start(instanceName(server.config().name), serviceType, boundPort, std::move(txt), std::move(outcome),
                         &error))
            return false;
        listener->mdns = std::move(mdns);
        return true;
    }

    // No daemon, or a daemon that refused the service: listen on without mDNS, for this server and
    // every later one in the process; phones pair with the QR code, which carries the address.
    void advertisingRefused(std::uint64_t generation) {
        if (!isCurrent(generation) || !listener->advertise) return;
        mdnsRefused.exchange(true);
        server.log("this host blocks Bonjour; listening without it (pair with the QR code)");
        listener->mdns.reset();
        listener->advertise = false;
        server.onListening(boundPort, false, ", not advertised");
    }

    // --- connections --------------------------------------------------------------------------

    void acceptNext(std::uint64_t generation) {
        listener->acceptor.async_accept(
            guarded([generation](LinuxTransport& self, const asio::error_code& ec, tcp::socket socket) {
                if (!self.isCurrent(generation)) return;
                if (ec) {
                    if (ec == asio::error::operation_aborted) return;
                    // Out of descriptors and the like: try again shortly instead of spinning.
                    self.listener->retryTimer.expires_after(50ms);
                    self.listener->retryTimer.async_wait(
                        self.guarded([generation](LinuxTransport& s, const asio::error_code& waitError) {
                            if (!waitError && s.isCurrent(generation)) s.acceptNext(generation);
                        }));
                    return;
                }
                self.accepted(std::move(socket));
                self.acceptNext(generation);
            }));
    }

    void accepted(tcp::socket socket) {
        asio::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(TypeOfService(dscpExpedited), ignored);
        const auto id = server.peers().acceptPeer();
        if (id == 0) {
            socket.close(ignored);
            return;
        }
        auto conn = std::make_shared<Connection>(std::move(socket));
        connections.emplace(id, conn);
        readNext(id, conn);
    }

    void readNext(std::uint64_t id, const ConnectionPtr& conn) {
        conn->socket.async_read_some(
            asio::buffer(conn->readBuffer),
            [weak = weak_from_this(), id, conn](const asio::error_code& ec, std::size_t length) {
                if (conn->closing) {
                    if (ec) finishClose(conn);
                    else drainUntilClosed(conn);
                    return;
                }
                const auto strong = weak.lock();
                if (!strong) return;
                auto& self = *strong;
                if (!self.owns(id, conn)) return;
                if (length > 0) self.server.peers().onReceived(id, conn->readBuffer.data(), length);
                if (conn->closing) {  // the server closed it gracefully while handling the bytes
                    if (ec) finishClose(conn);
                    else drainUntilClosed(conn);
                    return;
                }
                if (!self.owns(id, conn)) return;
                if (ec) {
                    self.server.peers().closePeer(id, "receiver disconnected");
                    self.close(id);  // in case no peer was left to close
                    return;
                }
                self.readNext(id, conn);
            });
    }

    static void writeNext(std::weak_ptr<LinuxTransport> weak, std::uint64_t id, const ConnectionPtr& conn) {
        conn->writing = true;
        asio::async_write(conn->socket, asio::buffer(conn->writes.front()),
                          [weak, id, conn](const asio::error_code& ec, std::size_t) {
                              conn->writing = false;
                              auto done = std::move(conn->writes.front());
                              conn->writes.pop_front();
                              if (conn->spare.size() < spareWriteBuffers) {
                                  done.clear();
                                  conn->spare.push_back(std::move(done));
                              }
                              if (!conn->closing) {
                                  if (const auto strong = weak.lock()) {
                                      auto& self = *strong;
                                      if (self.owns(id, conn)) {
                                          self.server.peers().onWriteDone(id);
                                          if (ec && self.owns(id, conn)) {
                                              self.server.peers().closePeer(
                                                  id, "connection failed: " + std::to_string(ec.value()));
                                              self.close(id);
                                          }
                                      }
                                  }
                              }
                              if (ec) {
                                  if (conn->closing) finishClose(conn);
                                  return;
                              }
                              if (conn->writing) return;  // a callback above queued and started a write
                              if (!conn->writes.empty()) writeNext(weak, id, conn);
                              else if (conn->closing) shutdownSending(conn);
                          });
    }

    // --- members ------------------------------------------------------------------------------
    StreamServerImpl& server;  // owns this transport; shutdown() comes before it goes
    bool shutDown = false;
    // Before the sockets and timers: destroyed after all of them.
    std::shared_ptr<server::ServerEngine> engine;
    server::ServerEngine::Strand strand;
    std::shared_ptr<server::ServerEngine::Tick> tick;  // while started
    std::unique_ptr<Listener> listener;
    std::uint64_t listenerGeneration = 0;
    std::uint16_t boundPort = 0;
    int bindAttempts = 0;
    bool active = false;
    asio::steady_timer rebindTimer;
    std::map<std::uint64_t, ConnectionPtr> connections;
};

}  // namespace

std::shared_ptr<StreamServerImpl> makeStreamServerImpl(audio::AudioRing& ring, ServerConfig config) {
    return std::make_shared<StreamServerImpl>(
        ring, std::move(config), [](StreamServerImpl& server) { return std::make_shared<LinuxTransport>(server); });
}

}  // namespace tidewarden::server
