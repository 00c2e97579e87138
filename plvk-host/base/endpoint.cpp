/*
 * Splits text at its last colon into an address and a port, and writes an endpoint back in the
 * same form. Brackets mark where an IPv6 address ends, so one without them is refused, and each
 * failure gives nullopt with no reason.
 */
#include "plvk-host/base/endpoint.h"

#include <charconv>

namespace plvk {

std::optional<asio::ip::tcp::endpoint> EndpointOf(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view address = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']') return std::nullopt;
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned number = 0;
    auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The end check refuses trailing characters as in "80x", and the range is tested before the
    // number is narrowed to 16 bits.
    if (port.empty() || failure != std::errc() || end != port.data() + port.size() ||
        number > 65535) {
        return std::nullopt;
    }
    asio::error_code error;
    asio::ip::address parsed = asio::ip::make_address(std::string(address), error);
    if (error) return std::nullopt;
    return asio::ip::tcp::endpoint(parsed, static_cast<unsigned short>(number));
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
    std::string address = endpoint.address().to_string();
    std::string port = std::to_string(endpoint.port());
    if (endpoint.address().is_v6()) return "[" + address + "]:" + port;
    return address + ":" + port;
}

}  // namespace plvk
