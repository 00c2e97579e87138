#include "plvk-host/admin/control_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/write.hpp>
#include <cerrno>
#include <deque>

#include "plvk-host/base/error_text.h"
#include "plvk-host/output/output.h"

using Local = asio::local::stream_protocol;

class ControlSocket::Client : public std::enable_shared_from_this<Client> {
public:
    Client(ControlSocket& owner, Local::socket socket)
        : owner_(owner), socket_(std::move(socket)), timer_(owner.loop_) {}

    void Start() {
        lastActivity_ = std::chrono::steady_clock::now();
        ArmIdleTimer();
        Read();
    }

    // Queues text and drops the client when too much of what came before
    // still waits for it: one long answer alone is no sign of a client that
    // does not read.
    void Send(std::string text) {
        if (closed_) return;
        bool backlog = queued_ > owner_.limits_.mostQueued;
        queued_ += text.size();
        output_.push_back(std::move(text));
        if (backlog) {
            Drop("does not read its answers");
            return;
        }
        if (!writing_) WriteNext();
    }

    void Drop(const std::string& why) {
        if (closed_) return;
        if (!why.empty()) WriteHostLogLine("plvk-host: control client dropped: " + why);
        Shut();
        owner_.Forget(this);
    }

    // Closes without a word; the owner forgets the client itself.
    void Shut() {
        closed_ = true;
        asio::error_code ignored;
        socket_.close(ignored);
        timer_.cancel();
    }

private:
    void Read() {
        reading_ = true;
        socket_.async_read_some(
            asio::buffer(buffer_),
            [self = shared_from_this()](const asio::error_code& error, size_t count) {
                self->OnRead(error, count);
            });
    }

    void OnRead(const asio::error_code& error, size_t count) {
        reading_ = false;
        if (closed_) return;
        if (error) {
            // A client may send its last command and close its side at once:
            // what is queued for it still goes out.
            if (error == asio::error::eof && (writing_ || !output_.empty())) {
                quitAfterOutput_ = true;
                return;
            }
            Drop(std::string());
            return;
        }
        lastActivity_ = std::chrono::steady_clock::now();
        input_.append(buffer_, count);
        AnswerLines();
    }

    // One line at a time: the next waits for the answer before it, and no
    // more is read meanwhile.
    void AnswerLines() {
        size_t start = 0;
        for (size_t end;
             !closed_ && !awaiting_ && (end = input_.find('\n', start)) != std::string::npos;
             start = end + 1) {
            if (end - start > owner_.limits_.longestLine) break;
            std::string line = input_.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (line == "quit") {
                quitAfterOutput_ = true;
                if (!writing_) Drop(std::string());
                return;
            }
            awaiting_ = true;
            answering_ = true;
            owner_.answer_(line, [weak = weak_from_this()](std::string answer) {
                if (std::shared_ptr<Client> self = weak.lock()) self->Answered(std::move(answer));
            });
            answering_ = false;
        }
        if (closed_) return;
        input_.erase(0, start);
        if (input_.size() > owner_.limits_.longestLine) {
            Drop("a line longer than " + std::to_string(owner_.limits_.longestLine) + " bytes");
            return;
        }
        if (!awaiting_ && !reading_) Read();
    }

    void Answered(std::string answer) {
        if (closed_) return;
        awaiting_ = false;
        Send(std::move(answer));
        // A reply given at once: the loop in AnswerLines goes on by itself,
        // without a call deeper per line.
        if (!answering_) AnswerLines();
    }

    void WriteNext() {
        if (output_.empty()) {
            writing_ = false;
            if (quitAfterOutput_) Drop(std::string());
            return;
        }
        writing_ = true;
        asio::async_write(socket_, asio::buffer(output_.front()),
                          [self = shared_from_this()](const asio::error_code& error, size_t) {
                              if (self->closed_) return;
                              if (error) {
                                  self->Drop(std::string());
                                  return;
                              }
                              self->lastActivity_ = std::chrono::steady_clock::now();
                              self->queued_ -= self->output_.front().size();
                              self->output_.pop_front();
                              self->WriteNext();
                          });
    }

    void ArmIdleTimer() {
        timer_.expires_at(lastActivity_ + owner_.limits_.idle);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (error || self->closed_) return;
            if (std::chrono::steady_clock::now() - self->lastActivity_ >=
                self->owner_.limits_.idle) {
                self->Drop("idle for " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                              self->owner_.limits_.idle)
                                              .count()) +
                           " seconds");
                return;
            }
            self->ArmIdleTimer();
        });
    }

    ControlSocket& owner_;
    Local::socket socket_;
    asio::steady_timer timer_;
    char buffer_[4096];
    std::string input_;
    std::deque<std::string> output_;
    size_t queued_ = 0;
    bool writing_ = false;
    bool reading_ = false;
    bool awaiting_ = false;
    bool answering_ = false;
    bool closed_ = false;
    bool quitAfterOutput_ = false;
    std::chrono::steady_clock::time_point lastActivity_{};
};

ControlSocket::ControlSocket(asio::io_context& loop, Answerer answer, ControlLimits limits)
    : loop_(loop), answer_(std::move(answer)), limits_(limits), acceptor_(loop), retry_(loop) {}

ControlSocket::~ControlSocket() {
    // A timer's cancel may throw; a destructor must not.
    try {
        Close();
    } catch (const std::exception&) {
    }
}

bool ControlSocket::Open(const std::string& path, mode_t mode, std::string& error) {
    Local::endpoint endpoint(path);
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            error = "control socket " + path + " exists and is not a socket; not replaced";
            return false;
        }
        Local::socket probe(loop_);
        asio::error_code probeError;
        probe.connect(endpoint, probeError);
        if (!probeError) {
            error = "control socket " + path + " is served by another process";
            return false;
        }
        if (probeError != asio::error::connection_refused) {
            error = "control socket " + path + " cannot be tested: " + probeError.message();
            return false;
        }
        // Nobody serves it: a socket left behind by a host that did not stop cleanly.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = "stale control socket " + path + " cannot be removed: " + ErrorText(errno);
            return false;
        }
    } else if (errno != ENOENT) {
        error = "control socket " + path + ": " + ErrorText(errno);
        return false;
    }
    asio::error_code failure;
    acceptor_.open(endpoint.protocol(), failure);
    if (!failure) {
        // Created with no more than the owner's bits, then widened to mode: no
        // moment in which others may connect. No other thread runs yet.
        mode_t before = ::umask(0177);
        acceptor_.bind(endpoint, failure);
        ::umask(before);
    }
    if (failure) {
        error = "cannot bind the control socket " + path + ": " + failure.message();
        return false;
    }
    bound_ = true;
    path_ = path;
    if (::lstat(path.c_str(), &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
    if (::chmod(path.c_str(), mode) != 0) {
        error = "cannot set the mode of the control socket " + path + ": " + ErrorText(errno);
        return false;
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, failure);
    if (failure) {
        error = "cannot listen on the control socket " + path + ": " + failure.message();
        return false;
    }
    return true;
}

void ControlSocket::Start() {
    Accept();
}

void ControlSocket::Accept() {
    acceptor_.async_accept(loop_, [this](const asio::error_code& error, Local::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (error) {
            // Out of descriptors: try again shortly rather than spin.
            retry_.expires_after(std::chrono::milliseconds(100));
            retry_.async_wait([this](const asio::error_code& waitError) {
                if (!waitError) Accept();
            });
            return;
        }
        if (clients_.size() >= limits_.mostClients) {
            // A short answer into an empty socket buffer: it does not block.
            asio::error_code ignored;
            std::string refusal = "error: too many control clients\n\n";
            asio::write(socket, asio::buffer(refusal), ignored);
        } else {
            auto client = std::make_shared<Client>(*this, std::move(socket));
            clients_.emplace(client.get(), client);
            client->Start();
        }
        Accept();
    });
}

void ControlSocket::Forget(Client* client) {
    clients_.erase(client);
}

void ControlSocket::Close() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
    for (auto& [key, client] : clients_) client->Shut();
    clients_.clear();
    if (!bound_) return;
    bound_ = false;
    // Only the file this host made: another host may have taken the path since.
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_)
        ::unlink(path_.c_str());
}
