// What a reload says of the settings it cannot take up at once, or that
// change what conversations do from here on.
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>
#include <vector>

namespace plvk {

struct HostSettings;

struct ReloadFacts {
    std::string configFile;
    // The listeners in force; listenFromCommandLine: they come from the
    // command line, so the file's [Host] listen does not matter.
    std::vector<asio::ip::tcp::endpoint> listen;
    bool listenFromCommandLine = false;
};

// The host-log lines, "plvk-host: " and all, in the order they are written.
std::vector<std::string> ReloadNotes(const ReloadFacts& facts, const HostSettings& before,
                                     const HostSettings& after);

// The addresses of settings' [Host] listen, or the default, 127.0.0.1:0.
std::vector<asio::ip::tcp::endpoint> ListenEndpointsOf(const HostSettings& settings);

}  // namespace plvk
