/*
 * Runs clients that send requests and get queued answers over a stream socket. Bytes read gather
 * in input_ and go to the derived class through OnInput; Send queues its answers, which WriteNext
 * writes one at a time. Pending handlers hold a shared pointer to the client and check closed_
 * before acting, because closing the socket does not stop them from running. StreamClients holds
 * the clients until Drop or ShutAll removes them.
 */
#include "plvk-host/net/stream_client.h"

#include <asio/write.hpp>

#include "plvk-host/output/output.h"

namespace plvk {

StreamClient::StreamClient(StreamClients& owner, Socket socket, StreamLimits limits,
                           std::string logName)
    : owner_(owner),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      limits_(limits),
      logName_(std::move(logName)) {}

// The client must already be held by a shared_ptr, as the handlers take shared_from_this.
// lastActivity_ is set first because ArmDeadline counts from it.
void StreamClient::Start() {
    lastActivity_ = std::chrono::steady_clock::now();
    ArmDeadline();
    Read();
}

void StreamClient::Send(std::string text) {
    if (closed_) return;
    // Judged before text is added: with nothing queued a 2 MiB answer passes the 1 MiB default
    // bound, but another Send before it has gone out drops the client.
    bool backlog = queued_ > limits_.mostQueued;
    queued_ += text.size();
    output_.push_back(std::move(text));
    if (backlog) {
        Drop("does not read its answers");
        return;
    }
    if (!writing_) WriteNext();
}

void StreamClient::CloseAfterOutput() {
    closeAfterOutput_ = true;
    // With nothing queued this closes the client at once.
    if (!writing_) WriteNext();
}

void StreamClient::Drop(const std::string& why) {
    if (closed_) return;
    if (!why.empty() && !logName_.empty())
        WriteHostLogLine("plvk-host: " + logName_ + " dropped: " + why);
    Shut();
    // Comes last, since it may release the last reference to this client unless the caller holds
    // one.
    owner_.Forget(this);
}

void StreamClient::Shut() {
    closed_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
}

void StreamClient::Read() {
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const asio::error_code& error, size_t count) {
            self->OnRead(error, count);
        });
}

void StreamClient::OnRead(const asio::error_code& error, size_t count) {
    reading_ = false;
    if (closed_) return;
    if (error) {
        // A client may send its last request and close its side at once:
        // what is queued for it still goes out.
        if (error == asio::error::eof && (writing_ || !output_.empty())) {
            CloseAfterOutput();
            return;
        }
        Drop(std::string());
        return;
    }
    Touch();
    input_.append(buffer_, count);
    TakeInput();
}

void StreamClient::TakeInput() {
    bool more = OnInput(input_);
    if (closed_) return;
    // With the default limit, 4096 bytes left over are allowed and 4097 are an overrun.
    if (input_.size() > limits_.longestInput) {
        OnOverrun();
        return;
    }
    // A read may already be pending when a derived class calls TakeInput; a second would share
    // buffer_ with it.
    if (more && !reading_) Read();
}

void StreamClient::WriteNext() {
    if (closed_) return;
    if (output_.empty()) {
        writing_ = false;
        if (closeAfterOutput_) {
            asio::error_code ignored;
            socket_.shutdown(Socket::shutdown_send, ignored);
            Drop(std::string());
        }
        return;
    }
    writing_ = true;
    // The write refers to the front string itself, so it is popped only once written; a deque
    // keeps it in place while Send appends others.
    asio::async_write(socket_, asio::buffer(output_.front()),
                      [self = shared_from_this()](const asio::error_code& error, size_t) {
                          if (self->closed_) return;
                          if (error) {
                              self->Drop(std::string());
                              return;
                          }
                          self->Touch();
                          self->queued_ -= self->output_.front().size();
                          self->output_.pop_front();
                          self->WriteNext();
                          self->OnWritten();
                      });
}

void StreamClient::Touch() {
    if (limits_.deadlineIsIdle) lastActivity_ = std::chrono::steady_clock::now();
}

// Activity does not move the timer; the handler checks on expiry. With an idle deadline of 30
// seconds and the last activity at 20, it fires at 30, finds 10 seconds idle and arms itself again
// for 50.
void StreamClient::ArmDeadline() {
    timer_.expires_at(lastActivity_ + limits_.deadline);
    timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (error || self->closed_) return;
        if (std::chrono::steady_clock::now() - self->lastActivity_ < self->limits_.deadline) {
            self->ArmDeadline();
            return;
        }
        auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(self->limits_.deadline).count();
        self->Drop((self->limits_.deadlineIsIdle ? "idle for " : "not done within ") +
                   std::to_string(seconds) + " seconds");
    });
}

void StreamClients::Add(const std::shared_ptr<StreamClient>& client) {
    clients_.emplace(client.get(), client);
}

void StreamClients::Forget(StreamClient* client) {
    clients_.erase(client);
}

std::shared_ptr<StreamClient> StreamClients::LongestIdle() const {
    std::shared_ptr<StreamClient> longest;
    for (const auto& [key, client] : clients_) {
        if (client->Idle() && (!longest || client->LastActivity() < longest->LastActivity()))
            longest = client;
    }
    return longest;
}

void StreamClients::ShutAll() {
    // Shut rather than Drop, which would erase from the map during this loop.
    for (auto& [key, client] : clients_) client->Shut();
    clients_.clear();
}

}  // namespace plvk
