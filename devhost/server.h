// The listener, the worker threads, the signals and the graceful stop.
// Conversation events run on the workers; signals, settings events and every
// AsyncAction call run on the control context, which main's thread runs.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "host/zq_host.h"

class Session;

struct ServerOptions {
    std::string configFile;
    asio::ip::tcp::endpoint listen;
    unsigned threads;
    ConnectorMainFunction connectorMain;
};

class Server {
public:
    explicit Server(const ServerOptions& options);
    ~Server();

    // Listens; false with error set when it cannot.
    bool Listen(std::string& error);
    // Runs until a stop signal has ended every conversation; the exit status.
    int Run();

    ConnectorMainFunction Connector() const;
    const std::string& ListenerText() const;
    void SessionReleased(int32_t id);
    // Sends event 4, in a later second than the previous one.
    void SendSettingsEvent();

private:
    void Accept();
    void OnAccepted(const asio::error_code& error, asio::ip::tcp::socket socket);
    void WaitForSignal();
    void OnSignal(int signal);
    void Reload();
    void BeginStop();
    void AskToClose(const std::shared_ptr<Session>& session, AsyncActionCallback callback);
    void CloseRemaining();
    void FinishStop();

    ServerOptions options_;
    asio::io_context io_;
    asio::io_context control_;
    asio::strand<asio::io_context::executor_type> acceptStrand_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer acceptRetry_;
    asio::signal_set signals_;
    asio::steady_timer settingsTimer_;
    asio::steady_timer graceTimer_;
    std::string listenerText_;

    std::mutex sessionsMutex_;
    std::map<int32_t, std::shared_ptr<Session>> sessions_;
    int32_t nextId_ = 1;
    bool stopping_ = false;

    std::time_t lastSettingsEvent_ = 0;
    bool settingsEventPending_ = false;
    int reloadsToAnnounce_ = 0;
    bool stopFinished_ = false;
};
