// A client of one of the host's own stream services (the control socket, the
// metrics endpoint): what it sends is read into a bounded buffer, what it is
// sent is queued within a bound, and a client that overruns either or stays
// past its deadline is dropped, so that none can hold the host or the others.
#pragma once

#include <asio/generic/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace plvk {

class StreamClients;

struct StreamLimits {
    size_t longestInput = 4096;   // unanswered bytes; more is an overrun
    size_t mostQueued = 1 << 20;  // output bytes waiting for the client to read them
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
    // Each read or write moves the deadline on; otherwise it counts from the start.
    bool deadlineIsIdle = true;
};

class StreamClient : public std::enable_shared_from_this<StreamClient> {
public:
    using Socket = asio::generic::stream_protocol::socket;

    // logName names the client in the log ("control client"); empty, a drop
    // is not logged.
    StreamClient(StreamClients& owner, Socket socket, StreamLimits limits, std::string logName);
    virtual ~StreamClient() = default;
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    void Start();
    // Queues text, and drops the client when too much of what came before
    // still waits for it: one long answer alone is no sign of a client that
    // does not read.
    void Send(std::string text);
    // Closes once what is queued has gone out.
    void CloseAfterOutput();
    // Closes and forgets the client; why, when not empty, goes to the log.
    void Drop(const std::string& why);
    // Closes without a word; the owner forgets the client itself.
    void Shut();
    bool Closed() const {
        return closed_;
    }
    // Nothing is being answered or sent to it: it is still sending its
    // request, or sends nothing.
    bool Idle() const {
        return !writing_ && output_.empty() && !closeAfterOutput_ && !AwaitsAnswer();
    }
    // Its start, or its last read or write when the deadline is an idle one.
    std::chrono::steady_clock::time_point LastActivity() const {
        return lastActivity_;
    }

protected:
    // input holds all not yet taken; takes what it answers from its front.
    // True to read more.
    virtual bool OnInput(std::string& input) = 0;
    // More than longestInput is left after OnInput.
    virtual void OnOverrun() = 0;
    // A request taken whose answer has not come yet.
    virtual bool AwaitsAnswer() const {
        return false;
    }
    // A write has gone out; Queued() has fallen.
    virtual void OnWritten() {}
    // Output bytes not yet written.
    size_t Queued() const {
        return queued_;
    }
    // Hands the input kept to OnInput again, as after a read: for a client
    // that stopped reading while it waited.
    void TakeInput();
    const StreamLimits& Limits() const {
        return limits_;
    }
    // For what asio cannot send: descriptors, read credentials.
    int Descriptor() {
        return socket_.native_handle();
    }

private:
    void Read();
    void OnRead(const asio::error_code& error, size_t count);
    void WriteNext();
    void ArmDeadline();
    void Touch();

    StreamClients& owner_;
    Socket socket_;
    asio::steady_timer timer_;
    StreamLimits limits_;
    std::string logName_;
    char buffer_[4096];
    std::string input_;
    std::deque<std::string> output_;
    size_t queued_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool closed_ = false;
    bool closeAfterOutput_ = false;
    std::chrono::steady_clock::time_point lastActivity_{};
};

// The clients one service holds, each kept until it is dropped.
class StreamClients {
public:
    StreamClients() = default;
    StreamClients(const StreamClients&) = delete;
    StreamClients& operator=(const StreamClients&) = delete;

    void Add(const std::shared_ptr<StreamClient>& client);
    void Forget(StreamClient* client);
    size_t Count() const {
        return clients_.size();
    }
    // The idle client with the oldest LastActivity, or none.
    std::shared_ptr<StreamClient> LongestIdle() const;
    void ShutAll();

private:
    std::map<StreamClient*, std::shared_ptr<StreamClient>> clients_;
};

}  // namespace plvk
