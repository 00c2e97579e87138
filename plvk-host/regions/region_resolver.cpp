/*
 * Keeps backends that are configured by name supplied with addresses, by driving c-ares from one
 * asio loop. Follow starts a round of lookups for each name; c-ares says which sockets and
 * timeouts it wants watched, and asio's waits feed the events back to it. Callbacks gather the
 * results in a heap-held round, and its last lookup hands them to the pool and sets the timer for
 * the next round. Nothing is locked, so all of it must run on that loop. c-ares may call back from
 * inside a call made to it, so state has to be ready beforehand.
 */
#include "plvk-host/regions/region_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "plvk-host/config/config.h"
#include "plvk-host/output/output.h"
#include "plvk-host/regions/backend_pool.h"
#include "plvk-host/regions/resolved_backends.h"

namespace plvk {

namespace {

using Clock = std::chrono::steady_clock;

// Each server is asked for a second, then two, before a lookup fails.
constexpr int QueryTimeoutMs = 1000;
constexpr int QueryTries = 2;

// Gives an empty string for a family other than IPv4 or IPv6, as the buffer starts zeroed.
std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
    return text;
}

// One socket of c-ares's, watched for what c-ares wants of it.
struct Watch {
    explicit Watch(asio::io_context& loop, int fd) : descriptor(loop, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool wantRead = false;
    bool wantWrite = false;
    // reading and writing tell whether a wait is pending in that direction, so that Arm does not
    // start a second one.
    bool reading = false;
    bool writing = false;
    // Set once c-ares is done with the socket; handlers still queued hold the Watch and must then
    // leave the socket alone.
    bool gone = false;
};

class Lookups final : public ConfigFollower::Work {
public:
    explicit Lookups(asio::io_context& loop) : loop_(loop), timer_(loop) {
        // A local static, so that the library is set up once for the process, however many objects
        // are made.
        static const int Initialised = ares_library_init(ARES_LIB_INIT_ALL);
        (void)Initialised;
    }

    void Stop() override {
        stopped_ = true;
        for (auto& [text, name] : names_) name.timer->cancel();
        // With the names gone, a timer handler that was already queued finds nothing to look up.
        names_.clear();
        CloseChannel();
    }

    void Follow() override {
        if (stopped_) return;
        std::shared_ptr<const HostConfig> config = CurrentConfig();
        const HostSettings& settings = config->settings;
        minInterval_ = settings.regionResolveMin;
        maxInterval_ = settings.regionResolveMax;
        // The channel is rebuilt only when the servers change or none is open. Otherwise lookups
        // under way run on, and the new rounds started below make their answers stale.
        if (!channel_ || servers_ != settings.regionResolvers) {
            CloseChannel();
            servers_ = settings.regionResolvers;
            if (!OpenChannel()) return;
        }
        std::map<std::string, Name> names;
        for (const std::shared_ptr<const RegionBackend>& backend : settings.regionBackends) {
            if (backend->resolve == RegionBackend::Resolve::None) continue;
            // A name that stays configured keeps its round number and flags, so that older answers
            // stay stale and a lasting failure is not logged again. Backends with the same text
            // share one entry, made from the first.
            auto kept = names_.find(backend->text);
            Name name = kept != names_.end() ? std::move(kept->second) : Name{};
            if (!name.timer) name.timer = std::make_unique<asio::steady_timer>(loop_);
            name.backend = *backend;
            names.emplace(backend->text, std::move(name));
        }
        for (auto& [text, name] : names_) {
            // Timers moved into the new map are null here, so this cancels those of dropped names.
            if (name.timer) name.timer->cancel();
        }
        names_ = std::move(names);
        for (auto& [text, name] : names_) {
            // A refresh due later gives way to the lookup made now.
            name.timer->cancel();
            Lookup(text);
        }
    }

private:
    struct Name {
        RegionBackend backend;
        std::unique_ptr<asio::steady_timer> timer;
        uint64_t round = 0;  // answers of an earlier round are stale
        // Never reset once an answer has come; it only picks the wording of the failure line.
        bool resolved = false;
        // The last finished round gave no backend. It lets the log mark the start and the end of a
        // failure rather than each retry.
        bool failing = false;
    };

    // One round of lookups for a name: an SRV query and then its targets'
    // addresses, or one name's addresses.
    struct Round {
        // Null once the channel is being destroyed; the round is then freed without handing
        // anything on.
        Lookups* self = nullptr;
        std::string text;
        uint64_t round = 0;
        // Lookups that have yet to settle; the round is deleted when this reaches zero.
        size_t pending = 0;
        std::vector<ResolvedTarget> targets;
        // The lowest TTL seen, starting at the maximum so that the first one replaces it.
        uint32_t ttl = UINT32_MAX;
        std::string error;
    };

    bool OpenChannel() {
        ares_options options{};
        int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
        options.sock_state_cb = &Lookups::SocketState;
        options.sock_state_cb_data = this;
        options.timeout = QueryTimeoutMs;
        options.tries = QueryTries;
        // Servers named: only they are asked, nothing is read from
        // /etc/resolv.conf or /etc/hosts, and no search domain is added.
        char lookups[] = "b";
        char noFile[] = "/dev/null";
        if (!servers_.empty()) {
            mask |= ARES_OPT_SERVERS | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS | ARES_OPT_RESOLVCONF;
            // Left empty here, because the servers are held as text and are set by a call of their
            // own once the channel exists.
            options.nservers = 0;
            options.lookups = lookups;
            options.ndomains = 0;
            options.resolvconf_path = noFile;
        }
        int status = ares_init_options(&channel_, &options, mask);
        if (status == ARES_SUCCESS && !servers_.empty())
            status = ares_set_servers_ports_csv(channel_, servers_.c_str());
        if (status == ARES_SUCCESS) return true;
        WriteHostLogLine(std::string("plvk-host: region: cannot set up the resolver: ") +
                         ares_strerror(status) + "; backends named by name stay down");
        // Frees a channel that was made but did not take the server list. With channel_ null, the
        // next Follow tries again.
        CloseChannel();
        return false;
    }

    void CloseChannel() {
        if (!channel_) return;
        ares_channel channel = channel_;
        // Nulled before the destroy, which runs the callbacks of pending lookups, so that nothing
        // they reach uses the dying channel.
        channel_ = nullptr;
        // Its lookups end with ARES_EDESTRUCTION, each freeing its round.
        ares_destroy(channel);
        for (auto& [fd, watch] : watches_) Forget(*watch);
        watches_.clear();
        timer_.cancel();
    }

    // Cancelling ends the pending waits, but a handler already queued may still arrive without an
    // error, hence gone. Releasing keeps the Watch's destructor from closing a descriptor it does
    // not own, whose number may by then belong to another socket.
    static void Forget(Watch& watch) {
        watch.gone = true;
        asio::error_code ignored;
        watch.descriptor.cancel(ignored);
        // c-ares closes its sockets itself.
        watch.descriptor.release();
    }

    static void SocketState(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<Lookups*>(data)->OnSocketState(fd, readable != 0, writable != 0);
    }

    void OnSocketState(int fd, bool readable, bool writable) {
        auto found = watches_.find(fd);
        // Neither direction wanted means that c-ares is finished with the socket. The watch must
        // leave the map, as a later socket can get the same number.
        if (!readable && !writable) {
            if (found == watches_.end()) return;
            Forget(*found->second);
            watches_.erase(found);
            return;
        }
        if (found == watches_.end())
            found = watches_.emplace(fd, std::make_shared<Watch>(loop_, fd)).first;
        found->second->wantRead = readable;
        found->second->wantWrite = writable;
        Arm(fd, found->second);
    }

    // An asio wait fires once, so each handler arms again after c-ares has had the event. A wait
    // that c-ares no longer wants is left to fire and is then not renewed.
    void Arm(int fd, const std::shared_ptr<Watch>& watch) {
        if (watch->wantRead && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         [this, fd, watch](const asio::error_code& error) {
                                             watch->reading = false;
                                             if (watch->gone || error) return;
                                             Process(fd, ARES_SOCKET_BAD);
                                             // Process may have ended the use of this very socket.
                                             if (!watch->gone) Arm(fd, watch);
                                         });
        }
        if (watch->wantWrite && !watch->writing) {
            watch->writing = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                         [this, fd, watch](const asio::error_code& error) {
                                             watch->writing = false;
                                             if (watch->gone || error) return;
                                             Process(ARES_SOCKET_BAD, fd);
                                             if (!watch->gone) Arm(fd, watch);
                                         });
        }
    }

    void Process(ares_socket_t read, ares_socket_t write) {
        if (!channel_) return;
        ares_process_fd(channel_, read, write);
        // An event can start, retry or end queries, and each of these moves the next timeout.
        SetTimer();
    }

    // c-ares's next timeout, on the loop's timer.
    void SetTimer() {
        if (!channel_) return;
        timeval wait{};
        // Null means that no query is pending, so there is no timeout to wait for.
        if (ares_timeout(channel_, nullptr, &wait) == nullptr) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::seconds(wait.tv_sec) +
                             std::chrono::microseconds(wait.tv_usec));
        timer_.async_wait([this](const asio::error_code& error) {
            // Given no socket, c-ares handles only the queries whose time is up.
            if (!error) Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        });
    }

    void Lookup(const std::string& text) {
        auto found = names_.find(text);
        if (found == names_.end() || !channel_) return;
        Name& name = found->second;
        // Owned by its pending lookups: c-ares carries the bare pointer and the last Settle
        // deletes it. It must not be touched once the query is made, as the callback may already
        // have run.
        auto* round = new Round;
        round->self = this;
        round->text = text;
        round->round = ++name.round;
        if (name.backend.resolve == RegionBackend::Resolve::Srv) {
            round->pending = 1;
            ares_query(channel_, name.backend.host.c_str(), C_IN, T_SRV, &Lookups::OnSrv, round);
        } else {
            // Outside SRV there is a single target, which takes the configured port.
            ResolvedTarget target;
            target.port = static_cast<uint16_t>(std::stoi(name.backend.port));
            round->targets.push_back(std::move(target));
            round->pending = 1;
            Addresses(round, 0, name.backend.host);
        }
        SetTimer();
    }

    // Asks for one target's IPv4 and IPv6 addresses. The caller must already have counted the
    // lookup in pending, and the round's targets must not grow any more, as the callback finds its
    // target by index.
    void Addresses(Round* round, size_t target, const std::string& host) {
        struct Ask {
            Round* round;
            size_t target;
        };
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(
            channel_, host.c_str(), nullptr, &hints,
            [](void* arg, int status, int, ares_addrinfo* result) {
                auto* ask = static_cast<Ask*>(arg);
                Round* of = ask->round;
                ResolvedTarget& into = of->targets[ask->target];
                delete ask;
                if (status == ARES_SUCCESS && result != nullptr) {
                    for (ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
                        into.addresses.push_back(AddressText(node->ai_addr));
                        of->ttl =
                            std::min(of->ttl, static_cast<uint32_t>(std::max(node->ai_ttl, 0)));
                    }
                    // Aliases count as well, so the answer is used no longer than its
                    // shortest-lived record; a negative TTL counts as 0.
                    for (ares_addrinfo_cname* cname = result->cnames; cname; cname = cname->next)
                        of->ttl = std::min(of->ttl, static_cast<uint32_t>(std::max(cname->ttl, 0)));
                } else if (of->error.empty()) {
                    // The first error is kept, and it is logged only if the whole round yields no
                    // backend.
                    of->error = ares_strerror(status);
                }
                if (result != nullptr) ares_freeaddrinfo(result);
                // Even if earlier lookups of the round succeeded, the partial answer is dropped.
                if (status == ARES_EDESTRUCTION) of->self = nullptr;
                Lookups::Settle(of);
            },
            new Ask{round, target});
    }

    static void OnSrv(void* arg, int status, int, unsigned char* answer, int length) {
        auto* round = static_cast<Round*>(arg);
        if (status == ARES_EDESTRUCTION) round->self = nullptr;
        ares_srv_reply* records = nullptr;
        if (status == ARES_SUCCESS) status = ares_parse_srv_reply(answer, length, &records);
        if (status != ARES_SUCCESS) {
            if (round->error.empty()) round->error = ares_strerror(status);
            return Settle(round);
        }
        if (std::optional<uint32_t> ttl = AnswerTtl(answer, static_cast<size_t>(length)))
            round->ttl = std::min(round->ttl, *ttl);
        // The host names are copied out, because the records are freed before the lookups start.
        std::vector<std::string> hosts;
        for (ares_srv_reply* record = records; record; record = record->next) {
            if (round->targets.size() == MaxResolvedBackends) break;
            ResolvedTarget& target = round->targets.emplace_back();
            target.priority = record->priority;
            target.weight = record->weight;
            target.port = record->port;
            hosts.emplace_back(record->host);
        }
        ares_free_data(records);
        // The SRV query's own count goes once its targets are asked for.
        round->pending += hosts.size();
        // With three targets pending goes from 1 to 4. Lookups that finish inside this loop take
        // it no lower than 1, so the round outlives the loop, and the Settle below removes the
        // last count if they are all done.
        for (size_t i = 0; i < hosts.size() && round->self; ++i)
            round->self->Addresses(round, i, hosts[i]);
        if (!round->self) round->pending -= hosts.size();
        Settle(round);
    }

    // One lookup of the round is done; the last one hands on the answer.
    static void Settle(Round* round) {
        if (--round->pending != 0) return;
        if (round->self) round->self->Answered(*round);
        delete round;
    }

    void Answered(const Round& round) {
        auto found = names_.find(round.text);
        // The name was dropped by a reload or a newer round has begun, so this answer neither
        // reaches the pool nor sets a timer.
        if (found == names_.end() || found->second.round != round.round) return;
        Name& name = found->second;
        std::vector<RegionBackend> backends = ResolvedBackendsOf(name.backend, round.targets);
        BackendPool& pool = RegionBackendPool();
        std::chrono::seconds next = minInterval_;
        // A failed round is tried again after the shortest interval. The pool hears of each
        // failure, the log only of the first in a row.
        if (backends.empty()) {
            pool.NoteResolveFailed(round.text);
            if (!name.failing) {
                std::string why = round.error.empty() ? "no address" : round.error;
                WriteHostLogLine("plvk-host: region backend " + round.text + ": cannot resolve " +
                                 name.backend.host + ": " + why +
                                 (name.resolved ? "; its last answer stays in use"
                                                : "; it stays down until it resolves"));
            }
            name.failing = true;
        } else {
            if (name.failing)
                WriteHostLogLine("plvk-host: region backend " + round.text +
                                 ": resolves again, to " + std::to_string(backends.size()) +
                                 " backends");
            if (round.targets.size() == MaxResolvedBackends ||
                backends.size() == MaxResolvedBackends)
                WriteHostLogLine("plvk-host: region backend " + round.text + ": only the first " +
                                 std::to_string(MaxResolvedBackends) + " addresses are used");
            name.failing = false;
            name.resolved = true;
            std::vector<std::shared_ptr<const RegionBackend>> shared;
            shared.reserve(backends.size());
            for (RegionBackend& backend : backends)
                shared.push_back(std::make_shared<const RegionBackend>(std::move(backend)));
            pool.SetResolved(round.text, std::move(shared));
            // The TTL is held within the configured bounds: with 1 and 300 seconds, a TTL of 0
            // waits 1, 60 waits 60 and 3600 waits 300.
            next = std::clamp(std::chrono::seconds(round.ttl), minInterval_, maxInterval_);
        }
        name.timer->expires_after(next);
        name.timer->async_wait([this, text = round.text](const asio::error_code& error) {
            if (!error) Lookup(text);
        });
    }

    asio::io_context& loop_;
    asio::steady_timer timer_;
    ares_channel channel_ = nullptr;
    std::string servers_;
    std::map<int, std::shared_ptr<Watch>> watches_;
    std::map<std::string, Name> names_;
    std::chrono::seconds minInterval_{1};
    std::chrono::seconds maxInterval_{300};
    bool stopped_ = false;
};

}  // namespace

RegionResolver::RegionResolver(asio::io_context& loop)
    : ConfigFollower(std::make_unique<Lookups>(loop)) {}

}  // namespace plvk
