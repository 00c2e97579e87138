/*
 * Takes an accepted connection through its listener's steps and ends with a transport given to
 * handOver_. Take chooses the first step; the PROXY and TLS steps finish later, in callbacks that
 * go on to the next step or to Hand. The socket moves from step to step, and a step that drops it
 * closes the connection. Alongside travel the source hold and a shared Place, which keeps the
 * count of intakes under way above zero until the last callback holding it is gone.
 */
#include "plvk-host/intake/intake.h"

#include <mutex>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/base/on_loop.h"
#include "plvk-host/config/config.h"
#include "plvk-host/intake/proxy_intake.h"
#include "plvk-host/intake/tls_intake.h"
#include "plvk-host/net/plain_transport.h"
#include "plvk-host/net/tls_serving.h"
#include "plvk-host/net/tls_transport.h"
#ifdef PLVK_HAS_URING
#include "plvk-host/net/uring_loop.h"
#include "plvk-host/net/uring_transport.h"
#endif
#include "plvk-host/output/metrics.h"
#include "plvk-host/output/output.h"

namespace plvk {

namespace {

// The cast is unchecked: the socket must have been made on an io_context's executor.
[[maybe_unused]] asio::io_context& LoopOf(asio::ip::tcp::socket& socket) {
    return static_cast<asio::io_context&>(
        asio::query(socket.get_executor(), asio::execution::context));
}

#ifdef PLVK_HAS_URING
// The worker loop's ring when plain conversations go through one; TLS ones
// stay with asio, whose stream the handshake made.
UringLoop* RingFor(asio::ip::tcp::socket& socket) {
    // Null sends the conversation to PlainTransport instead.
    if (!UseUring(CurrentConfig()->settings.io)) return nullptr;
    return UringLoop::Of(LoopOf(socket));
}
#else
// Runs for each plain connection but logs once in the process. The setting is tested before the
// flag, so a configuration that asks for io_uring only later still gets its line.
void NoteNoRing() {
    if (CurrentConfig()->settings.io != HostIo::IoUring) return;
    static std::once_flag logged;
    std::call_once(logged, [] {
        WriteHostLogLine(
            "plvk-host: io = io_uring cannot be had: built without liburing; "
            "conversations use epoll");
    });
}
#endif

std::string PeerText(const std::optional<asio::ip::tcp::endpoint>& peer) {
    return peer ? EndpointText(*peer) : std::string("an unknown address");
}

}  // namespace

Intake::Intake(TlsServing& tls, SourceTable& sources, HandOver handOver,
               std::function<void()> settled)
    : tls_(tls),
      handOver_(std::move(handOver)),
      count_(std::make_shared<Count>()),
      filter_(sources) {
    // May be empty; Drop tests it before calling.
    count_->settled = std::move(settled);
}

// No loop runs by now; a handler destroyed with its loop later tells no one.
Intake::~Intake() {
    count_->settled = nullptr;
}

void Intake::Count::Add() {
    underWay.fetch_add(1, std::memory_order_relaxed);
}

// fetch_sub gives the value from before, so 1 means this call brought the count to zero. Expect
// makes it 1, Take's Place 2; if the Place goes first it is 1 again, and Taken then reaches zero
// and calls settled.
void Intake::Count::Drop() {
    if (underWay.fetch_sub(1, std::memory_order_acq_rel) == 1 && settled) settled();
}

// Adds once and drops once: with copying deleted, the steps share one Place through a shared_ptr
// and a connection's steps count as one.
Intake::Place::Place(std::shared_ptr<Count> count) : count_(std::move(count)) {
    count_->Add();
}

Intake::Place::~Place() {
    count_->Drop();
}

// Covers the passage from the acceptor's loop to the worker's, when no Place exists yet and the
// count could otherwise read zero with a connection in flight.
void Intake::Expect() {
    count_->Add();
}

void Intake::Taken() {
    count_->Drop();
}

// A connection inside Take counts twice, by Expect and by its Place, so the value is sure as zero
// or not zero rather than as an exact number.
size_t Intake::UnderWay() const {
    return count_->underWay.load(std::memory_order_acquire);
}

void Intake::Take(ListenerKind kind, asio::ip::tcp::socket socket,
                  const asio::ip::tcp::endpoint& from, int32_t id, const std::string& label) {
    PLVK_ON_LOOP(LoopOf(socket));
    Peer peer = from;
    // Its steps' handlers hold it, so it ends with the last of them.
    auto under = std::make_shared<const Place>(count_);
    // The address at hand is the proxy's, so allow, deny and the per-source limits wait until the
    // header has named the client.
    if (kind == ListenerKind::Proxy || kind == ListenerKind::ProxyTls) {
        TakeProxyHeader(kind, std::move(socket), id, label, peer, under);
        return;
    }
    // Before a handshake: a refused client costs no key exchange.
    Hold hold;
    if (peer && filter_.Refused(*peer, label, hold)) return;
    if (kind == ListenerKind::Tls) {
        TakeTlsHandshake(std::move(socket), id, label, peer, hold, under);
        return;
    }
    Hand(std::move(socket), id, peer, std::move(hold), false);
}

void Intake::TakeProxyHeader(ListenerKind kind, asio::ip::tcp::socket socket, int32_t id,
                             const std::string& label, const Peer& peer, const Under& under) {
    ProxyIntake::Names names;
    names.peer = PeerText(peer);
    names.address = peer ? peer->address().to_string() : names.peer;
    names.listener = label;
    // Asked before any byte is read. The return destroys the socket, which closes the connection.
    if (filter_.ProxyRefused(peer, names.peer, label)) return;
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    ProxyIntake::Start(
        std::move(socket), std::move(names),
        std::chrono::seconds(config->settings.headerTimeoutSeconds),
        config->settings.maxHeaderBytes, proxyLog_,
        [this, kind, id, label, peer, under](asio::ip::tcp::socket proxied, const Peer& client) {
            // A LOCAL header, or none: the proxy's own address.
            Peer source = client ? client : peer;
            Hold hold;
            if (source && filter_.Refused(*source, label, hold)) return;
            // The handshake is the header's source's: its log
            // lines and its place in max-handshakes.
            if (kind == ListenerKind::ProxyTls) {
                TakeTlsHandshake(std::move(proxied), id, label, source, hold, under);
                return;
            }
            Hand(std::move(proxied), id, source, std::move(hold), true);
        });
}

void Intake::TakeTlsHandshake(asio::ip::tcp::socket socket, int32_t id, const std::string& label,
                              const Peer& peer, const Hold& hold, const Under& under) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    TlsIntake::Names names;
    names.peer = PeerText(peer);
    names.address = peer ? peer->address().to_string() : names.peer;
    names.listener = label;
    // The handshake gets a full timeout of its own: with 10 seconds set, a PROXY then TLS
    // connection may spend up to 10 on the header and 10 more here.
    TlsIntake::Limits limits{std::chrono::seconds(config->settings.headerTimeoutSeconds),
                             MaxTlsHandshakes(config->settings.tls)};
    TlsIntake::Start(std::move(socket), tls_.Current(), std::move(names), limits, handshakeLog_,
                     // The hold goes with the handshake: one that fails gives its place back.
                     [this, id, peer, hold, under](asio::ip::tcp::socket secured,
                                                   std::unique_ptr<TlsStream> tls) {
                         Hand(std::move(secured), id, peer, hold, true, std::move(tls));
                     });
}

// The transport the conversation's bytes go through from here on.
void Intake::Hand(asio::ip::tcp::socket socket, int32_t id, const Peer& peer, Hold hold,
                  bool clientSpoke, std::unique_ptr<TlsStream> tls) {
    // The transport stays null until one is made below. The hold moves in here, so an early return
    // lets go of it too.
    Arrival arrival{nullptr, id, peer, std::move(hold), clientSpoke};
    try {
        // TLS is tested first, so a connection with a stream never reaches the ring.
        if (tls) {
            arrival.transport = std::make_unique<TlsTransport>(std::move(socket), std::move(tls));
#ifdef PLVK_HAS_URING
        } else if (UringLoop* ring = RingFor(socket)) {
            arrival.transport = std::make_unique<UringTransport>(*ring, std::move(socket));
#endif
        } else {
#ifndef PLVK_HAS_URING
            NoteNoRing();
#endif
            arrival.transport = std::make_unique<PlainTransport>(std::move(socket));
        }
    } catch (const std::bad_alloc&) {
        // handOver_ will not see this connection, so both its acceptance and its refusal are
        // counted here.
        CountAccepted();
        CountRefused();
        WriteHostLogLine("plvk-host: out of memory for a new conversation from " + PeerText(peer) +
                         "; connection refused");
        return;
    }
    // Outside the try, so that running out of memory in the hand-over is not counted as a refusal
    // here. The caller still holds its Place, so the connection remains under way until this
    // returns.
    handOver_(std::move(arrival));
}

void Intake::WriteHeldLogLines(bool all) {
    filter_.WriteHeld(all);
    proxyLog_.WriteHeld(all);
    handshakeLog_.WriteHeld(all);
}

}  // namespace plvk
