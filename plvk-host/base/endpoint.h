// Addresses as the host writes them: "ADDR:PORT", IPv6 as "[ADDR]:PORT".
#pragma once

#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace plvk {

// The endpoint of "ADDR:PORT" or "[ADDR]:PORT", or nullopt.
std::optional<asio::ip::tcp::endpoint> EndpointOf(std::string_view text);

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace plvk
