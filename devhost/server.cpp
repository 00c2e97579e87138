/*
 * Accepts connections on a control loop and spreads the conversations over worker loops, each with
 * a thread of its own. Signals, reloads and the timers of a stop are handled on the control loop
 * too; sessions_ and stopping_ are guarded by sessionsMutex_. Listen must succeed before Run,
 * which blocks until FinishStop ends the control loop and then joins the workers. A stop lets
 * conversations finish, closes the rest after the grace time, and stops waiting after FinalWait.
 */
#include "devhost/server.h"

#include <malloc.h>

#include <asio/post.hpp>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "devhost/config.h"
#include "devhost/endpoint.h"
#include "devhost/host_state.h"
#include "devhost/loop_clock.h"
#include "devhost/output.h"
#include "devhost/session.h"

namespace {

// After the grace time the host closes what is left itself; this is how long
// it then waits for those conversations to end.
constexpr std::chrono::seconds FinalWait{2};

// A handler that throws is logged and the context runs on: one failed
// conversation must not stop the host.
void RunLoggingFailures(asio::io_context& context, const char* who) {
    for (;;) {
        try {
            // run returns normally once the context is stopped or out of work. After an exception
            // it may be called again without a restart and goes on with the next handler.
            context.run();
            return;
        } catch (const std::exception& failure) {
            WriteHostLogLine(std::string("plvk-host: ") + who + " caught: " + failure.what());
        }
    }
}

}  // namespace

Server::Server(const ServerOptions& options)
    : options_(options),
      acceptor_(control_),
      acceptRetry_(control_),
      signals_(control_, SIGHUP, SIGTERM, SIGINT),
      settingsTimer_(control_),
      graceTimer_(control_) {
    // At least one worker is needed, since Accept indexes workers_ and takes a remainder by its
    // size.
    for (unsigned i = 0; i < options_.threads; ++i) workers_.push_back(std::make_unique<Worker>());
}

Server::~Server() = default;

ConnectorMainFunction Server::Connector() const {
    return options_.connectorMain;
}

const std::string& Server::ListenerText() const {
    return listenerText_;
}

bool Server::Listen(std::string& error) {
    asio::error_code failure;
    // Each step runs only if those before it succeeded, so the message tells the first failure.
    acceptor_.open(options_.listen.protocol(), failure);
    if (!failure) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), failure);
    if (!failure) acceptor_.bind(options_.listen, failure);
    if (!failure) acceptor_.listen(asio::socket_base::max_listen_connections, failure);
    asio::ip::tcp::endpoint local;
    // With port 0 the real port is known only after binding, so the address is read back for
    // ListenerText.
    if (!failure) local = acceptor_.local_endpoint(failure);
    if (failure) {
        error = "cannot listen on " + EndpointText(options_.listen) + ": " + failure.message();
        return false;
    }
    listenerText_ = EndpointText(local);
    return true;
}

// Each conversation goes to the next worker's loop in turn, its socket bound
// to that loop from the start.
void Server::Accept() {
    Worker& worker = *workers_[nextWorker_];
    nextWorker_ = (nextWorker_ + 1) % workers_.size();
    // One accept is pending at a time, and its handler arranges the next. With three workers the
    // turns go 0, 1, 2, 0.
    acceptor_.async_accept(worker.loop,
                           [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
                               OnAccepted(error, std::move(socket));
                           });
}

void Server::OnAccepted(const asio::error_code& error, asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (error) {
        RetryAccept(error);
        return;
    }
    HostConversation* conversation = nullptr;
    std::shared_ptr<Session> session;
    {
        // stopping_ is tested and the session added under one lock, so a stop either finds the
        // session in sessions_ or keeps it from being created.
        std::lock_guard lock(sessionsMutex_);
        if (stopping_) return;
        conversation = NewHostConversation(nullptr);
        try {
            if (conversation != nullptr)
                session = std::make_shared<Session>(*this, std::move(socket), conversation);
        } catch (const std::exception&) {
            // No session has taken charge of the conversation, so it is freed here.
            FreeHostConversation(conversation);
            session = nullptr;
        }
        if (session) {
            // A plain pointer that keeps nothing alive; the entry in sessions_ holds the session
            // until SessionReleased erases it.
            conversation->side->owner = session.get();
            conversation->context.conversationId = nextId_++;
            sessions_.emplace(conversation->context.conversationId, session);
            AddLiveConversations(1);
        }
    }
    if (session) {
        // Called without the lock, because SessionReleased takes the same mutex when a session
        // ends.
        session->Start();
    } else {
        asio::error_code ignored;
        asio::ip::tcp::endpoint peer = socket.remote_endpoint(ignored);
        WriteHostLogLine("plvk-host: out of memory for a new conversation from " +
                         (ignored ? std::string("an unknown address") : EndpointText(peer)) +
                         "; connection refused");
    }
    Accept();
}

// Out of descriptors and the like: try again shortly rather than spin, and
// say so once a second at most.
void Server::RetryAccept(const asio::error_code& error) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastAcceptFailureLog_ >= std::chrono::seconds(1)) {
        lastAcceptFailureLog_ = now;
        WriteHostLogLine("plvk-host: accept failed: " + error.message());
    }
    // A lasting failure thus makes about ten attempts for each line logged.
    acceptRetry_.expires_after(std::chrono::milliseconds(100));
    acceptRetry_.async_wait([this](const asio::error_code& waitError) {
        if (!waitError) Accept();
    });
}

// Lets a stop end before the grace time, as soon as the last session is gone. FinishStop is posted
// because it touches timers and signals that belong to the control loop.
void Server::SessionReleased(int32_t id) {
    bool lastOne = false;
    {
        std::lock_guard lock(sessionsMutex_);
        sessions_.erase(id);
        lastOne = stopping_ && sessions_.empty();
    }
    if (lastOne) asio::post(control_, [this] { FinishStop(); });
}

// The copied pointers let the caller use the sessions without the lock and keep them alive even if
// they are erased meanwhile.
std::vector<std::shared_ptr<Session>> Server::OpenSessions() {
    std::lock_guard lock(sessionsMutex_);
    std::vector<std::shared_ptr<Session>> open;
    open.reserve(sessions_.size());
    for (auto& [id, session] : sessions_) open.push_back(session);
    return open;
}

void Server::TickLoopClock(Worker& worker) {
    worker.clockTick.expires_after(LoopClockTick);
    worker.clockTick.async_wait([&worker](const asio::error_code& error) {
        if (error) return;
        RefreshLoopClock();
        TickLoopClock(worker);
    });
}

// One wait delivers one signal, so it is armed again after each.
void Server::WaitForSignal() {
    signals_.async_wait([this](const asio::error_code& error, int signal) {
        if (error) return;
        OnSignal(signal);
        WaitForSignal();
    });
}

void Server::OnSignal(int signal) {
    if (signal == SIGHUP) {
        Reload();
        return;
    }
    // A second SIGTERM or SIGINT finds stopping_ set and changes nothing.
    BeginStop();
}

// Loads the file again and keeps the old configuration if the file or one of its outputs fails;
// InstallConfig runs only after both have succeeded.
void Server::Reload() {
    ConfigLoad load = LoadConfig(options_.configFile);
    if (!load.config) {
        WriteHostLogLine("plvk-host: configuration not reloaded: " + load.error);
        return;
    }
    std::string error;
    const char* failedKey = nullptr;
    if (!ApplyOutputSettings(load.config->settings, error, failedKey)) {
        const IniItem* item = FindIniItem(load.config->items, "Host", failedKey);
        WriteHostLogLine("plvk-host: configuration not reloaded: " + options_.configFile + ":" +
                         std::to_string(item ? item->line : 0) + ": cannot open " + error);
        return;
    }
    for (const std::string& warning : load.warnings) WriteHostLogLine("plvk-host: " + warning);
    InstallConfig(load.config);
    // Counted rather than logged here, as SendSettingsEvent may put the event off; it then logs
    // one line for each reload.
    ++reloadsToAnnounce_;
    SendSettingsEvent();
}

// Sends event 4 at most once in a second of the wall clock; requests that come while one is
// waiting join it. With an event sent at second 5.2, a request at 5.7 waits 305 ms and goes out at
// 6.005.
void Server::SendSettingsEvent() {
    if (settingsEventPending_) return;
    std::time_t now = std::time(nullptr);
    if (now != lastSettingsEvent_) {
        lastSettingsEvent_ = now;
        options_.connectorMain(4, nullptr);
        // Announced only now: from here on conversations take up the new settings.
        for (; reloadsToAnnounce_ > 0; --reloadsToAnnounce_)
            WriteHostLogLine("plvk-host: configuration reloaded");
        return;
    }
    auto sinceSecond =
        std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(1);
    settingsEventPending_ = true;
    // The 5 ms carry the wait past the turn of the second; waking too early would find the same
    // second and wait again.
    settingsTimer_.expires_after(std::chrono::seconds(1) - sinceSecond +
                                 std::chrono::milliseconds(5));
    settingsTimer_.async_wait([this](const asio::error_code& error) {
        settingsEventPending_ = false;
        if (!error) SendSettingsEvent();
    });
}

// Every conversation answers the complete requests it has already received
// and then closes; the stop ends when the last one has, or at the grace time.
void Server::BeginStop() {
    {
        std::lock_guard lock(sessionsMutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    // Taken after stopping_ is set, so no session can be added behind this list.
    std::vector<std::shared_ptr<Session>> open = OpenSessions();
    WriteHostLogLine("plvk-host: stopping; " + std::to_string(open.size()) + " conversations open");
    asio::error_code ignored;
    // Closing ends the pending accept with operation_aborted, and OnAccepted then starts no other.
    acceptor_.close(ignored);
    acceptRetry_.cancel();
    if (open.empty()) {
        FinishStop();
        return;
    }
    for (const std::shared_ptr<Session>& session : open) session->Stop();
    graceTimer_.expires_after(std::chrono::seconds(CurrentConfig()->settings.graceSeconds));
    graceTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) CloseRemaining();
    });
}

// Closes what outlasted the grace time and reuses graceTimer_ for the final wait. With a grace of
// 10 seconds the stop ends after about 12 at the latest.
void Server::CloseRemaining() {
    for (const std::shared_ptr<Session>& session : OpenSessions())
        session->Close("closed: grace time over");
    graceTimer_.expires_after(FinalWait);
    graceTimer_.async_wait([this](const asio::error_code& error) {
        if (!error) FinishStop();
    });
}

void Server::FinishStop() {
    // The last session and the timer can both lead here; only the first call counts.
    if (stopFinished_) return;
    stopFinished_ = true;
    graceTimer_.cancel();
    settingsTimer_.cancel();
    asio::error_code ignored;
    signals_.cancel(ignored);
    // Makes the run of control_ return, so that Run goes on to shut down the workers.
    control_.stop();
}

int Server::Run() {
    // A fixed threshold keeps every large message buffer in a mapping of its
    // own, so that its memory goes back to the system when it is freed
    // rather than staying in the heap.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    WaitForSignal();
    Accept();
    for (std::unique_ptr<Worker>& worker : workers_) {
        // Posted rather than called, because loopNow is thread-local and must be set on the
        // worker's own thread.
        asio::post(worker->loop, RefreshLoopClock);
        TickLoopClock(*worker);
        worker->thread =
            std::thread([&loop = worker->loop] { RunLoggingFailures(loop, "worker"); });
    }
    RunLoggingFailures(control_, "control");
    for (std::unique_ptr<Worker>& worker : workers_) {
        worker->work.reset();
        // Ends the loop even if handlers are still waiting, so that the join cannot hang on an
        // idle connection.
        worker->loop.stop();
        worker->thread.join();
    }
    // Read after the joins, when no worker can open or end a region conversation any more.
    std::vector<uint32_t> regions = OpenRegionConversations();
    for (uint32_t handle : regions) {
        WriteHostLogLine("plvk-host: region conversation " + std::to_string(handle) + " left open");
    }
    WriteHostLogLine("plvk-host: stopped; live blocks: " + std::to_string(LiveBlocks()) +
                     "; open region conversations: " + std::to_string(regions.size()));
    std::lock_guard lock(sessionsMutex_);
    // Sessions that outlasted the final wait go here, after the worker threads have ended and
    // while the loops of their sockets still exist.
    sessions_.clear();
    return 0;
}
