/*
 * Runs rounds of health probes against the region backends on one asio loop. A round starts a
 * probe for each of the pool's targets that has none under way; the probe connects, may exchange
 * one request and reply, and ends in a short verdict such as "ok" or "refused". The verdict
 * returns through a callback that drops the probe, tells the pool and, where the pool says so,
 * writes a log line. Nothing is locked, so all of it must run on that loop.
 */
#include "plvk-host/regions/region_checker.h"

#include <sys/un.h>

#include <algorithm>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "plvk-host/base/text.h"
#include "plvk-host/config/config.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/backend_pool.h"
#include "plvk-host/regions/region_backend.h"
#include "plvk-host/wire/framing.h"

namespace plvk {

namespace {

using Clock = std::chrono::steady_clock;
using Endpoint = asio::generic::stream_protocol::endpoint;

// A check's reply is read whole; one this large is no health answer.
constexpr size_t MaxCheckContent = 65536;

// No name is looked up here: make_address takes only numeric addresses, so a host given by name
// yields nullopt and its probe ends as "no-address".
std::optional<Endpoint> EndpointOf(const RegionBackend& backend) {
    if (backend.kind == RegionBackend::Kind::Unix) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path must leave room for its closing zero, which the zeroed struct supplies: with a
        // sun_path of 108 bytes, 107 fit.
        if (backend.path.size() >= sizeof address.sun_path) return std::nullopt;
        std::memcpy(address.sun_path, backend.path.data(), backend.path.size());
        return Endpoint(&address, sizeof address);
    }
    asio::error_code error;
    asio::ip::address numeric = asio::ip::make_address(backend.host, error);
    std::optional<uint64_t> port = DigitsValue(backend.port, 65535);
    if (error || !port) return std::nullopt;
    return Endpoint(asio::ip::tcp::endpoint(numeric, static_cast<uint16_t>(*port)));
}

// What a whole reply says: "ok" for a sound 2xx one, else what is wrong.
std::string ReplyVerdict(const FrameResult& frame, const std::string& reply) {
    if (RegionReplyProblem(frame, reply.data(), reply.size())) return "bad-reply";
    // The status starts at offset 8, so "WPX/1.0 503 Busy" gives "status-503". The offsets hold
    // only for a reply that passed the test above.
    if (reply[8] != '2') return "status-" + reply.substr(8, 3);
    return "ok";
}

// One check of one backend: connect, and for request, one exchange; ended
// by its timer at check-timeout.
struct Probe : std::enable_shared_from_this<Probe> {
    Probe(asio::io_context& loop, CheckTarget of)
        : target(std::move(of)), socket(loop), timer(loop) {}

    CheckTarget target;
    asio::generic::stream_protocol::socket socket;
    asio::steady_timer timer;
    std::string request;
    std::string reply;
    size_t scanned = 0;
    bool done = false;
    std::function<void(Probe&, const std::string&)> finished;

    // Every end of a probe comes through here, and the first one wins. A handler already queued
    // may still run after the close, so the socket handlers test done first, and a late timeout
    // stops at the return.
    void Finish(const std::string& verdict) {
        if (done) return;
        done = true;
        timer.cancel();
        asio::error_code ignored;
        socket.close(ignored);
        if (finished) finished(*this, verdict);
    }

    void Start(const RegionCheck& check) {
        std::optional<Endpoint> endpoint = EndpointOf(*target.backend);
        if (!endpoint) return Finish("no-address");
        if (check.kind == RegionCheck::Kind::Request)
            request = "GET " + check.path + " WPX/1.0\r\n\r\n";
        // Armed before the connect, so that one timeout covers connecting, writing and all reads
        // together.
        timer.expires_after(check.timeout);
        timer.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->Finish("timeout");
        });
        asio::error_code opened;
        socket.open(asio::generic::stream_protocol(endpoint->protocol()), opened);
        if (opened) return Finish("refused");
        socket.async_connect(*endpoint, [self = shared_from_this()](const asio::error_code& error) {
            if (self->done) return;
            if (error) return self->Finish("refused");
            // Without a request, a completed connect is the whole check.
            if (self->request.empty()) return self->Finish("ok");
            self->Send();
        });
    }

    void Send() {
        asio::async_write(socket, asio::buffer(request),
                          [self = shared_from_this()](const asio::error_code& error, size_t) {
                              if (self->done) return;
                              if (error) return self->Finish("closed");
                              self->Read();
                          });
    }

    void Read() {
        size_t at = reply.size();
        // Grown for the read and cut back in the handler: with 100 bytes held it becomes 4196, and
        // a read of 50 leaves 150. Nothing else may resize reply meanwhile, as asio writes into
        // it.
        reply.resize(at + 4096);
        socket.async_read_some(
            asio::buffer(reply.data() + at, 4096),
            [self = shared_from_this(), at](const asio::error_code& error, size_t count) {
                if (self->done) return;
                self->reply.resize(at + count);
                // The end of the stream fails the check too, since only the framing can say that a
                // reply is whole.
                if (error) return self->Finish("closed");
                const FrameLimits limits{
                    self->target.backend->maxHeaderBytes,
                    std::min(self->target.backend->maxReplyBytes, MaxCheckContent), false};
                FrameResult frame =
                    FrameMessage(self->reply.data(), self->reply.size(), limits, self->scanned);
                if (frame.status == FrameStatus::NeedMore) return self->Read();
                self->Finish(ReplyVerdict(frame, self->reply));
            });
    }
};

class Checks final : public ConfigFollower::Work {
public:
    explicit Checks(asio::io_context& loop) : loop_(loop), timer_(loop) {}

    void Stop() override {
        stopped_ = true;
        timer_.cancel();
        std::map<const BackendEntry*, std::shared_ptr<Probe>> probes;
        probes.swap(probes_);
        for (auto& [entry, probe] : probes) {
            // Without its callback the probe ends unseen, so "stopped" never reaches the pool as a
            // failed check.
            probe->finished = nullptr;
            probe->Finish("stopped");
        }
    }

    void Follow() override {
        if (stopped_) return;
        check_ = CurrentConfig()->settings.regionCheck;
        timer_.cancel();
        // A reload starts a round at once, so that new settings show soon.
        Tick();
    }

private:
    void Tick() {
        // With no check configured no timer is set either, so the rounds rest until the next
        // Follow.
        if (stopped_ || check_.kind == RegionCheck::Kind::None) return;
        for (CheckTarget& target : RegionBackendPool().CheckTargets()) {
            // One still under way (a timeout longer than the interval) is not doubled.
            if (probes_.contains(target.entry.get())) continue;
            auto probe = std::make_shared<Probe>(loop_, std::move(target));
            // Entered before Start, which can fail at once and call Note: an entry added after
            // that would never be erased and would block later checks of its backend.
            probes_.emplace(probe->target.entry.get(), probe);
            probe->finished = [this](Probe& done, const std::string& verdict) {
                Note(done, verdict);
            };
            probe->Start(check_);
        }
        // The interval counts from this round's start, not from the end of its probes. Setting it
        // cancels a wait still pending, so a single chain of rounds runs.
        timer_.expires_after(check_.interval);
        timer_.async_wait([this](const asio::error_code& error) {
            if (!error) Tick();
        });
    }

    void Note(Probe& probe, const std::string& verdict) {
        // Keeps the probe alive to the end of this call.
        std::shared_ptr<Probe> held = probe.shared_from_this();
        // Whatever the verdict, the entry is free again for the next round.
        probes_.erase(probe.target.entry.get());
        BackendEntry& entry = *probe.target.entry;
        bool passed = verdict == "ok";
        if (!RegionBackendPool().NoteCheck(entry, passed, verdict)) return;
        WriteHostLogLine(
            "plvk-host: region backend " + entry.Text() +
            (passed ? ": up after " + std::to_string(check_.rise) + " passed checks in a row"
                    : ": down after " + std::to_string(check_.fall) +
                          " failed checks in a row, the last " + verdict));
    }

    asio::io_context& loop_;
    asio::steady_timer timer_;
    RegionCheck check_;
    std::map<const BackendEntry*, std::shared_ptr<Probe>> probes_;
    bool stopped_ = false;
};

}  // namespace

RegionChecker::RegionChecker(asio::io_context& loop)
    : ConfigFollower(std::make_unique<Checks>(loop)) {}

}  // namespace plvk
