#include "plvk-host/admin/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "plvk-host/base/error_text.h"
#include "plvk-host/output/output.h"

namespace plvk {

using Local = asio::local::stream_protocol;

namespace {

// The kernel's bound on descriptors in one message (SCM_MAX_FD).
constexpr size_t MostDescriptors = 253;

std::optional<uid_t> PeerUid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials.uid;
}

// Bytes of text sent with the descriptors riding on the first, or -1 with errno.
ssize_t SendWithDescriptors(int socket, const std::string& text, const std::vector<int>& fds) {
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    iovec part{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

}  // namespace

class ControlSocket::Client final : public StreamClient {
public:
    Client(ControlSocket& owner, Socket socket)
        : StreamClient(owner.clients_, std::move(socket), LimitsOf(owner.limits_),
                       "control client"),
          owner_(owner),
          peerUid_(PeerUid(Descriptor())) {}

private:
    static StreamLimits LimitsOf(const ControlLimits& limits) {
        return {.longestInput = limits.longestLine,
                .mostQueued = limits.mostQueued,
                .deadline = limits.idle,
                .deadlineIsIdle = true};
    }

    // One line at a time: the next waits for the answer before it, and no
    // more is read meanwhile.
    bool OnInput(std::string& input) override {
        size_t start = 0;
        for (size_t end;
             !Closed() && !awaiting_ && (end = input.find('\n', start)) != std::string::npos;
             start = end + 1) {
            if (end - start > owner_.limits_.longestLine) break;
            std::string line = input.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (line == "quit") {
                input.clear();
                CloseAfterOutput();
                return false;
            }
            awaiting_ = true;
            answering_ = true;
            owner_.answer_(line, ReplyOf(weak_from_this()));
            answering_ = false;
        }
        input.erase(0, start);
        return !awaiting_;
    }

    void OnOverrun() override {
        Drop("a line longer than " + std::to_string(owner_.limits_.longestLine) + " bytes");
    }

    bool AwaitsAnswer() const override {
        return awaiting_;
    }

    Reply ReplyOf(const std::weak_ptr<StreamClient>& weak) {
        return {.end =
                    [weak](std::string text) {
                        if (std::shared_ptr<StreamClient> self = weak.lock())
                            static_cast<Client&>(*self).Answered(std::move(text));
                    },
                .part =
                    [weak](std::string text, std::function<void()> more) {
                        if (std::shared_ptr<StreamClient> self = weak.lock())
                            static_cast<Client&>(*self).Part(std::move(text), std::move(more));
                    },
                .endWithDescriptors =
                    [weak](std::string text, const std::vector<int>& fds) {
                        if (std::shared_ptr<StreamClient> self = weak.lock())
                            static_cast<Client&>(*self).AnsweredWith(std::move(text), fds);
                    },
                .peerUid = peerUid_};
    }

    // Sent at once, past the queue, which must then be empty so that the
    // answers stay in order; the little text left over, if any, is queued.
    void AnsweredWith(std::string text, const std::vector<int>& fds) {
        if (Closed()) return;
        if (fds.empty()) return Answered(std::move(text));
        if (fds.size() > MostDescriptors)
            return Answered("error: more than " + std::to_string(MostDescriptors) +
                            " descriptors to pass\n\n");
        if (Queued() != 0)
            return Answered("error: read the answers before this one first, then ask again\n\n");
        ssize_t sent = SendWithDescriptors(Descriptor(), text, fds);
        if (sent < 0) {
            Drop("descriptors not passed: " + ErrorText(errno));
            return;
        }
        Answered(text.substr(static_cast<size_t>(sent)));
    }

    void Part(std::string text, std::function<void()> more) {
        if (Closed()) return;
        Send(std::move(text));
        more_ = std::move(more);
        MoreWhenDrained();
    }

    void OnWritten() override {
        MoreWhenDrained();
    }

    // A long answer is made only as fast as the client reads it: the host
    // never holds more than half the queued-output limit of it.
    void MoreWhenDrained() {
        if (!more_ || Closed() || Queued() > owner_.limits_.mostQueued / 2) return;
        asio::post(owner_.loop_, [weak = weak_from_this(), more = std::move(more_)] {
            std::shared_ptr<StreamClient> self = weak.lock();
            if (self && !self->Closed()) more();
        });
        more_ = nullptr;
    }

    void Answered(std::string answer) {
        if (Closed()) return;
        awaiting_ = false;
        if (!answer.empty()) Send(std::move(answer));
        // A reply given at once: the loop in OnInput goes on by itself,
        // without a call deeper per line.
        if (!answering_) TakeInput();
    }

    ControlSocket& owner_;
    std::optional<uid_t> peerUid_;
    std::function<void()> more_;
    bool awaiting_ = false;
    bool answering_ = false;
};

ControlSocket::ControlSocket(asio::io_context& loop, Answerer answer, ControlLimits limits)
    : loop_(loop),
      answer_(std::move(answer)),
      limits_(limits),
      acceptor_(loop, "the control socket") {}

ControlSocket::~ControlSocket() {
    // A timer's cancel may throw; a destructor must not.
    try {
        Close();
    } catch (const std::exception&) {
    }
}

bool ControlSocket::Open(const std::string& path, mode_t mode, std::string& error, bool replace) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) {
            error = "control socket " + path + " exists and is not a socket; not replaced";
            return false;
        }
        Local::socket probe(loop_);
        asio::error_code probeError;
        probe.connect(Local::endpoint(path), probeError);
        if (!probeError && replace) return OpenBeside(path, mode, error);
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
    return Bind(path, mode, error);
}

// Beside a running host's socket, to be renamed over it once this host
// serves: until then its clients reach the host they know.
bool ControlSocket::OpenBeside(const std::string& path, mode_t mode, std::string& error) {
    std::string beside = path + "." + std::to_string(::getpid()) + ".new";
    if (beside.size() > 107) {
        error = "control socket " + path +
                " is served by another process, and a name beside it is longer than 107 bytes";
        return false;
    }
    // Left by a host that died before it served.
    ::unlink(beside.c_str());
    if (!Bind(beside, mode, error)) return false;
    finalPath_ = path;
    return true;
}

bool ControlSocket::PutInPlace(std::string& error) {
    if (finalPath_.empty()) return true;
    if (::rename(path_.c_str(), finalPath_.c_str()) != 0) {
        error = "cannot rename the control socket " + path_ + " to " + finalPath_ + ": " +
                ErrorText(errno);
        return false;
    }
    path_ = std::exchange(finalPath_, std::string());
    acceptor_.SetLabel("the control socket " + path_);
    return true;
}

bool ControlSocket::Bind(const std::string& path, mode_t mode, std::string& error) {
    Local::endpoint endpoint(path);
    struct stat status {};
    asio::error_code failure;
    acceptor_.Socket().open(endpoint.protocol(), failure);
    if (!failure) {
        // Created with no more than the owner's bits, then widened to mode: no
        // moment in which others may connect. No other thread runs yet.
        mode_t before = ::umask(0177);
        acceptor_.Socket().bind(endpoint, failure);
        ::umask(before);
    }
    if (failure) {
        error = "cannot bind the control socket " + path + ": " + failure.message();
        return false;
    }
    bound_ = true;
    path_ = path;
    acceptor_.SetLabel("the control socket " + path);
    if (::lstat(path.c_str(), &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
    if (::chmod(path.c_str(), mode) != 0) {
        error = "cannot set the mode of the control socket " + path + ": " + ErrorText(errno);
        return false;
    }
    acceptor_.Socket().listen(asio::socket_base::max_listen_connections, failure);
    if (failure) {
        error = "cannot listen on the control socket " + path + ": " + failure.message();
        return false;
    }
    return true;
}

void ControlSocket::Start() {
    acceptor_.Start([this](Local::socket socket) { OnAccepted(std::move(socket)); });
}

void ControlSocket::OnAccepted(Local::socket socket) {
    if (clients_.Count() >= limits_.mostClients) {
        // A short answer into an empty socket buffer: it does not block.
        asio::error_code ignored;
        std::string refusal = "error: too many control clients\n\n";
        asio::write(socket, asio::buffer(refusal), ignored);
        return;
    }
    auto client = std::make_shared<Client>(*this, std::move(socket));
    clients_.Add(client);
    client->Start();
}

void ControlSocket::Close() {
    acceptor_.Close();
    clients_.ShutAll();
    if (!bound_) return;
    bound_ = false;
    // Only the file this host made: another host may have taken the path since.
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_)
        ::unlink(path_.c_str());
}

}  // namespace plvk
