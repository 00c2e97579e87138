// plvk-host: loads the connector module and serves client conversations
// through it, with the built-in echo region behind it.
#include <dlfcn.h>
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "devhost/config.h"
#include "devhost/endpoint.h"
#include "devhost/host_codes.h"
#include "devhost/output.h"
#include "devhost/server.h"

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

constexpr const char* Usage =
    "usage: plvk-host --config FILE [--listen ADDR:PORT] [--threads N] [--module PATH]\n"
    "  --config FILE       configuration file (INI); SIGHUP reloads it\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:0, a free port;\n"
    "                      IPv6 as [::1]:0)\n"
    "  --threads N         worker threads (default: the number of cores)\n"
    "  --module PATH       the connector module (default: " PLVK_DEFAULT_MODULE
    ")\n"
    "  --help              this text\n"
    "SIGTERM or SIGINT stops it gracefully.\n"
    "Test knob: PLVK_HOST_FAIL_ALLOCATION=N in the environment fails the Nth\n"
    "allocation through the host allocator since start-up, and logs it.\n";

// The parsed command line. An empty configFile means that --config was not given; threads 0 lets
// Serve take the number of cores.
struct Arguments {
    std::string configFile;
    std::string listen = "127.0.0.1:0";
    unsigned threads = 0;
    std::string module = PLVK_DEFAULT_MODULE;
    bool help = false;
};

// Digits only: strtoul would also take blanks and a sign.
std::optional<unsigned> ThreadCountOf(std::string_view text) {
    // Four characters at most keep count at 9999 or below, so the sum cannot overflow.
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned count = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + static_cast<unsigned>(c - '0');
    }
    // Leading zeros are accepted within the four characters: "0016" gives 16, while "0000" is
    // refused here.
    if (count < 1 || count > 1024) return std::nullopt;
    return count;
}

// The arguments, or nullopt after a message on stderr.
std::optional<Arguments> ArgumentsOf(int argc, char** argv) {
    // Each long option returns its letter, but the short-option string below admits only h, so -c
    // is an unknown argument.
    static const option Options[] = {
        {"config", required_argument, nullptr, 'c'},  {"listen", required_argument, nullptr, 'l'},
        {"threads", required_argument, nullptr, 't'}, {"module", required_argument, nullptr, 'm'},
        {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0},
    };
    Arguments arguments;
    std::set<int> given;
    // Silences getopt's own messages; the ones below take their place.
    opterr = 0;
    for (;;) {
        int index = -1;
        // The plus sign stops parsing at the first non-option instead of reordering argv, and the
        // colon makes a missing value return ':' rather than '?'.
        int option = getopt_long(argc, argv, "+:h", Options, &index);
        if (option == -1) break;
        // Help ends the parsing at once: --config is not required and later arguments are not
        // looked at, though a mistake before it is still reported.
        if (option == 'h') {
            arguments.help = true;
            return arguments;
        }
        if (option == '?') {
            std::cerr << "plvk-host: unknown argument \"" << argv[optind - 1] << "\"\n";
            return std::nullopt;
        }
        if (option == ':') {
            std::cerr << "plvk-host: " << argv[optind - 1] << " needs a value\n";
            return std::nullopt;
        }
        // Only c, l, t and m get this far. They exist as long options alone, so index has been
        // set, and each requires a value, so optarg is not null.
        const std::string name = std::string("--") + Options[index].name;
        if (!given.insert(option).second) {
            std::cerr << "plvk-host: " << name << " given twice\n";
            return std::nullopt;
        }
        std::string value = optarg;
        if (option == 'c') arguments.configFile = value;
        if (option == 'l') arguments.listen = value;
        if (option == 'm') arguments.module = value;
        if (option == 't') {
            std::optional<unsigned> threads = ThreadCountOf(value);
            if (!threads) {
                std::cerr << "plvk-host: --threads must be a number from 1 to 1024, not \"" << value
                          << "\"\n";
                return std::nullopt;
            }
            arguments.threads = *threads;
        }
    }
    // Parsing stopped at the first non-option or after "--"; the host takes no such arguments.
    if (optind < argc) {
        std::cerr << "plvk-host: unknown argument \"" << argv[optind] << "\"\n";
        return std::nullopt;
    }
    // An empty value, as in --config=, counts as missing too.
    if (arguments.configFile.empty()) {
        std::cerr << "plvk-host: --config FILE is required\n" << Usage;
        return std::nullopt;
    }
    return arguments;
}

// ConnectorMain of the module, or null after a message on stderr.
ConnectorMainFunction LoadedConnector(const std::string& path) {
    // RTLD_NOW resolves the module's function references here, so a missing one fails at start-up
    // and not in the middle of a conversation. The handle is not closed, because the returned
    // function must stay mapped while the host runs.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::cerr << "plvk-host: cannot load the module: " << dlerror() << "\n";
        return nullptr;
    }
    auto connectorMain = reinterpret_cast<ConnectorMainFunction>(dlsym(module, "ConnectorMain"));
    if (connectorMain == nullptr) {
        std::cerr << "plvk-host: the module " << path << " has no ConnectorMain\n";
        return nullptr;
    }
    return connectorMain;
}

// Loads the configuration at start-up; a false return has already been explained on stderr. The
// outputs are opened before InstallConfig, so a file that cannot be opened leaves the
// configuration uninstalled, and the warnings go to the host log just chosen.
bool ConfigInstalled(const std::string& fileName) {
    ConfigLoad load = LoadConfig(fileName);
    if (!load.config) {
        std::cerr << "plvk-host: " << load.error << "\n";
        return false;
    }
    std::string error;
    const char* failedKey = nullptr;
    if (!ApplyOutputSettings(load.config->settings, error, failedKey)) {
        std::cerr << "plvk-host: cannot open the " << failedKey << " file " << error << "\n";
        return false;
    }
    for (const std::string& warning : load.warnings) WriteHostLogLine("plvk-host: " + warning);
    InstallConfig(load.config);
    return true;
}

// The order of the steps matters. The address is checked before anything is loaded, the
// configuration is installed before the module starts, and the module gets its settings event
// before the host listens. A bad address is a usage error; the other failures return ExitFailure.
int Serve(const Arguments& arguments) {
    std::optional<asio::ip::tcp::endpoint> listen = EndpointOf(arguments.listen);
    if (!listen) {
        std::cerr << "plvk-host: --listen must be ADDR:PORT or [ADDR]:PORT, not \""
                  << arguments.listen << "\"\n";
        return ExitUsage;
    }
    if (!ConfigInstalled(arguments.configFile)) return ExitFailure;
    ConnectorMainFunction connectorMain = LoadedConnector(arguments.module);
    if (connectorMain == nullptr) return ExitFailure;
    int32_t connected = connectorMain(1, nullptr);
    if (connected != 0) {
        char buffer[80];
        std::cerr << "plvk-host: the module did not start (event 1: result " << connected << ", "
                  << ZqSimpleErrorDescription(connected, buffer, sizeof buffer) << ")\n";
        return ExitFailure;
    }
    // hardware_concurrency may return 0 when the number is unknown. The server then gets one
    // worker, since Server::Accept divides by the number of workers.
    unsigned threads =
        arguments.threads != 0 ? arguments.threads : std::thread::hardware_concurrency();
    Server server({arguments.configFile, *listen, threads == 0 ? 1 : threads, connectorMain});
    server.SendSettingsEvent();
    std::string error;
    if (!server.Listen(error)) {
        std::cerr << "plvk-host: " << error << "\n";
        return ExitFailure;
    }
    // Printed only once the socket listens, with the port the system chose if 0 was asked for.
    // Without the flush the line could stay in the buffer when stdout is a pipe.
    std::printf("plvk-host: listening on %s\n", server.ListenerText().c_str());
    std::fflush(stdout);
    return server.Run();
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection or pipe whose other end is gone would otherwise kill the process;
    // now it fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<Arguments> arguments = ArgumentsOf(argc, argv);
    if (!arguments) return ExitUsage;
    if (arguments->help) {
        std::fputs(Usage, stdout);
        return 0;
    }
    try {
        return Serve(*arguments);
    } catch (const std::exception& failure) {
        std::cerr << "plvk-host: " << failure.what() << "\n";
        return ExitFailure;
    }
}
