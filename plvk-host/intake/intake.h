// Between accept and the first request, on the worker loop the acceptor
// handed the connection to, which will own the conversation: the steps its
// listener's kind asks for, each a file of this folder, then the hand-over.
//   plain:  allow/deny                                  -> hand-over
//   PROXY:  proxy-from, the PROXY header, allow/deny    -> hand-over
//   TLS:    allow/deny, the TLS handshake               -> hand-over
//   PROXY then TLS: proxy-from, the PROXY header, allow/deny, the TLS
//           handshake                                   -> hand-over
// A step that refuses the connection counts it, logs it and closes it.
// Each connection counts as under way from the accept until its hand-over or
// its refusal, so that the graceful stop can wait for it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plvk-host/intake/address_filter.h"
#include "plvk-host/net/transport.h"

namespace plvk {

class TlsServing;
class TlsStream;

enum class ListenerKind : uint8_t { Plain, Proxy, Tls, ProxyTls };

// A connection through its intake, for a conversation to begin on.
struct Arrival {
    std::unique_ptr<Transport> transport;
    // Drawn at accept, in the order clients came.
    int32_t id = 0;
    // The client's address, as the socket had it at accept or a PROXY header
    // gave it; nullopt when it is not known.
    std::optional<asio::ip::tcp::endpoint> peer;
    // Its place under the per-source limits, when they counted it.
    std::shared_ptr<SourceHold> hold;
    // Its intake read from the client (a PROXY header, a TLS handshake):
    // its first request may still be on its way.
    bool clientSpoke = false;
};

class Intake {
public:
    using HandOver = std::function<void(Arrival arrival)>;

    // tls serves the TLS listeners' handshakes, sources counts the clients
    // for the per-source limits; both outlive the intake. settled runs, on
    // the loop of the intake that ended last, each time none is left under
    // way; never once the intake is gone.
    Intake(TlsServing& tls, SourceTable& sources, HandOver handOver,
           std::function<void()> settled = {});
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // On the acceptor's loop, for each connection it hands to Take: it is
    // under way from here. Taken, on the connection's loop once Take has
    // returned, ends what Expect began; Take counts the intake itself.
    void Expect();
    void Taken();
    // From any thread: the connections between accept and hand-over.
    size_t UnderWay() const;

    // On socket's loop, as the acceptor hands it over with the address
    // accept gave (the socket of a client that has reset no longer has one);
    // label names the listener in the log ("the TLS listener 127.0.0.1:8443").
    void Take(ListenerKind kind, asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& from,
              int32_t id, const std::string& label);
    // The refusal and handshake lines the pacers held back (all: every
    // address, at the stop); on the control loop.
    void WriteHeldLogLines(bool all = false);

private:
    using Peer = std::optional<asio::ip::tcp::endpoint>;

    using Hold = std::shared_ptr<SourceHold>;

    // Shared with the steps' handlers, which may outlive the intake on a
    // loop that never ran them.
    struct Count {
        std::atomic<size_t> underWay{0};
        std::function<void()> settled;
        void Add();
        void Drop();
    };
    // A connection's place in the count, for as long as a step holds it.
    class Place {
    public:
        explicit Place(std::shared_ptr<Count> count);
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        std::shared_ptr<Count> count_;
    };
    using Under = std::shared_ptr<const Place>;

    void TakeProxyHeader(ListenerKind kind, asio::ip::tcp::socket socket, int32_t id,
                         const std::string& label, const Peer& peer, const Under& under);
    void TakeTlsHandshake(asio::ip::tcp::socket socket, int32_t id, const std::string& label,
                          const Peer& peer, const Hold& hold, const Under& under);
    void Hand(asio::ip::tcp::socket socket, int32_t id, const Peer& peer, Hold hold,
              bool clientSpoke, std::unique_ptr<TlsStream> tls = nullptr);

    TlsServing& tls_;
    HandOver handOver_;
    std::shared_ptr<Count> count_;
    AddressFilter filter_;
    // A bad PROXY header, and a failed handshake, is logged once a second
    // for each address at most.
    KeyedLogPacer proxyLog_;
    KeyedLogPacer handshakeLog_;
};

}  // namespace plvk
