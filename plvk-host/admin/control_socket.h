// The control socket: a Unix stream socket served on the control loop, one
// command a line, each answer a run of lines ended by an empty one. A client
// that sends too long a line, does not read its answers or stays silent too
// long is dropped, so that none can hold the host or the other clients.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "plvk-host/admin/control_reply.h"
#include "plvk-host/net/acceptor.h"
#include "plvk-host/net/stream_client.h"

namespace plvk {

struct ControlLimits {
    size_t longestLine = 4096;
    size_t mostQueued = 1 << 20;  // answer bytes waiting for a client to read them
    std::chrono::steady_clock::duration idle = std::chrono::seconds(30);
    size_t mostClients = 64;
};

class ControlSocket {
public:
    // Its end may be called later, on the control loop.
    using Reply = ControlReply;
    // answer gets one line without its line end. The client's next line waits
    // for the reply's end.
    using Answerer = std::function<void(const std::string& line, const Reply& reply)>;

    ControlSocket(asio::io_context& loop, Answerer answer, ControlLimits limits = {});
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Binds path with mode, replacing a stale socket there (one that refuses
    // connections); false with error set otherwise.
    // With replace, a path another process serves is no failure: the socket
    // is bound beside it, and PutInPlace renames it over path.
    bool Open(const std::string& path, mode_t mode, std::string& error, bool replace = false);
    // Once this host serves: false with error set when the rename failed.
    bool PutInPlace(std::string& error);
    void Start();
    // Where clients reach it, once PutInPlace is done.
    const std::string& Path() const {
        return finalPath_.empty() ? path_ : finalPath_;
    }
    // Drops every client and removes the socket file, when it is still ours.
    void Close();

private:
    class Client;

    void OnAccepted(asio::local::stream_protocol::socket socket);
    bool OpenBeside(const std::string& path, mode_t mode, std::string& error);
    bool Bind(const std::string& path, mode_t mode, std::string& error);

    asio::io_context& loop_;
    Answerer answer_;
    ControlLimits limits_;
    Acceptor<asio::local::stream_protocol> acceptor_;
    std::string path_;
    // Where PutInPlace renames path_ to; empty when it is in place.
    std::string finalPath_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool bound_ = false;
    StreamClients clients_;
};

}  // namespace plvk
