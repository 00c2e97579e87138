// A conversation's bytes straight over its TCP socket.
#pragma once

#include "plvk-host/net/transport.h"

namespace plvk {

// Passes a conversation's bytes unchanged between the caller and the TCP socket, with immediate
// calls and asynchronous ones that report to an Events object, and checks for waiting input or a
// closed peer.
class PlainTransport final : public Transport {
public:
    using Transport::Transport;

    size_t ReadNow(char* data, size_t size, asio::error_code& error) override;
    size_t WriteNow(const char* data, size_t length, asio::error_code& error) override;
    void WaitReadable(Events events) override;
    void ReadSome(char* data, size_t size, Events events) override;
    void WriteRest(const char* data, size_t length, Events events) override;
    bool Unread() override;
    bool PeerClosed() override;
};

}  // namespace plvk
