// A connection to a PROXY listener until its header has been read: on the
// worker loop that will own the conversation, bounded by header-timeout.
// A header that fails is counted, and logged once a second for each address.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plvk {

class KeyedLogPacer;

class ProxyIntake : public std::enable_shared_from_this<ProxyIntake> {
public:
    // client: the header's source address, or nullopt when the connection's
    // own addresses stand (LOCAL, UNKNOWN).
    using Read = std::function<void(asio::ip::tcp::socket socket,
                                    std::optional<asio::ip::tcp::endpoint> client)>;

    // Whom the log line of a header that fails names.
    struct Names {
        std::string peer;      // "ADDR:PORT", or "an unknown address"
        std::string address;   // what the pacer counts lines by
        std::string listener;  // "the PROXY listener ADDR:PORT"
    };

    // Nothing but the header is taken from the socket.
    static void Start(asio::ip::tcp::socket socket, Names names, std::chrono::seconds timeout,
                      size_t mostBytes, KeyedLogPacer& log, Read read);

    ProxyIntake(asio::ip::tcp::socket socket, Names names, size_t mostBytes, KeyedLogPacer& log,
                Read read);

private:
    void Peek();
    void OnPeeked(const asio::error_code& error, size_t count);
    void Refuse(const std::string& why);

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    Names names_;
    size_t mostBytes_;
    KeyedLogPacer& log_;
    Read read_;
    std::vector<char> header_;
    size_t taken_ = 0;  // header bytes read off the socket so far
    bool done_ = false;
};

}  // namespace plvk
