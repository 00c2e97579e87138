// A connection to a PROXY listener until its header has been read: on the
// worker loop that will own the conversation, bounded by header-timeout.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ProxyIntake : public std::enable_shared_from_this<ProxyIntake> {
public:
    // client: the header's source address, or nullopt when the connection's
    // own addresses stand (LOCAL, UNKNOWN).
    using Read = std::function<void(asio::ip::tcp::socket socket,
                                    std::optional<asio::ip::tcp::endpoint> client)>;

    // peerText and listenerText name the connection in the log line of a
    // header that fails; nothing but the header is taken from the socket.
    static void Start(asio::ip::tcp::socket socket, std::string peerText, std::string listenerText,
                      std::chrono::seconds timeout, size_t mostBytes, Read read);

    ProxyIntake(asio::ip::tcp::socket socket, std::string peerText, std::string listenerText,
                size_t mostBytes, Read read);

private:
    void Peek();
    void OnPeeked(const asio::error_code& error, size_t count);
    void Refuse(const std::string& why);

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::string peerText_;
    std::string listenerText_;
    size_t mostBytes_;
    Read read_;
    std::vector<char> header_;
    size_t taken_ = 0;  // header bytes read off the socket so far
    bool done_ = false;
};
