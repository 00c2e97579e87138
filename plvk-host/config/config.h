// The configuration file: the connector's items, read through the context
// store, and the host's own settings in section Host. A loaded configuration
// never changes; a reload installs a new one whole.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plvk-host/base/address_block.h"
#include "plvk-host/base/ini.h"
#include "plvk-host/base/source_table.h"
#include "plvk-host/config/log_settings.h"
#include "plvk-host/config/region_settings.h"
#include "plvk-host/config/tls_settings.h"

namespace plvk {

// The value of [Host] log that sends host-log lines to syslog(3); a file of
// that name is written as "./syslog".
inline constexpr std::string_view SyslogLogValue = "syslog";

// How the worker loops do the conversations' I/O: io_uring where the kernel
// allows it, else epoll; or either one forced.
enum class HostIo : uint8_t { Auto, IoUring, Epoll };

// "auto", "io_uring" or "epoll"; nullopt for anything else.
std::optional<HostIo> HostIoOf(std::string_view text);

struct HostSettings {
    std::string logFile;  // empty: stderr
    bool logToSyslog = false;
    std::string traceOutputFile;  // empty: stderr
    size_t maxConversations = 0;  // 0: no limit
    size_t maxHeaderBytes = 65536;
    size_t maxContentBytes = 16777216;
    size_t graceSeconds = 5;
    // From a stop signal to the graceful stop: /ready answers 503 meanwhile.
    size_t drainSeconds = 0;
    size_t headerTimeoutSeconds = 60;  // from a request's first byte to its header's end
    size_t sendTimeoutSeconds = 60;    // for the client to take a whole reply
    // epoll: the ring is faster with small messages and slower with 64 KiB
    // ones on the machines measured, so it is asked for.
    HostIo io = HostIo::Epoll;  // read at each accept
    // Each "ADDR:PORT" or "[ADDR]:PORT" as written; empty: the command line's
    // or the default. Read at start only.
    std::vector<std::string> listen;
    // Listeners whose connections begin with a PROXY protocol header, read
    // at start only like listen; proxyFrom: who may connect to them, read
    // at each accept.
    std::vector<std::string> proxyListen;
    std::vector<AddressBlock> proxyFrom = LoopbackBlocks();
    // Who may connect to any client listener, read at each accept: refused
    // when in deny, or when allow is set and holds it not. A PROXY
    // listener's client is the header's.
    std::vector<AddressBlock> allow;
    std::vector<AddressBlock> deny;
    // Per source, an IPv4 address or an IPv6 prefix of sourcePrefixIpv6
    // bits, read at each accept; 0: no limit. A burst of 0 is the rate's,
    // at least 1. The table of sources keeps its size until a restart.
    size_t maxConversationsPerSource = 0;
    size_t newConversationsPerSecondPerSource = 0;
    size_t newConversationsBurst = 0;
    size_t sourcePrefixIpv6 = 64;
    size_t sourceTableSize = 65536;
    // [Control]: read at start only, like listen. Empty: none.
    std::string controlSocket;
    mode_t controlMode = 0600;
    std::string metricsListen;                                  // "ADDR:PORT"
    std::vector<AddressBlock> metricsAllow = LoopbackBlocks();  // read at each accept
    // Where control clients' trace files go, absolute and without a trailing
    // "/"; empty: they may name none. Read at each trace command.
    std::string traceDirectory;
    // A new host started with -x may take the listening sockets over the
    // control socket. Read at each hand over.
    bool handOver = false;
    // [Region]: where relayed requests go, in the order written, none for
    // the echo region; their limits and timeouts are filled in.
    std::vector<std::shared_ptr<const RegionBackend>> regionBackends;
    RegionBalance regionBalance = RegionBalance::LeastConversations;
    // Connect failures within failTimeout that mark a backend down for as
    // long; 0: never.
    size_t regionMaxFails = 1;
    std::chrono::seconds regionFailTimeout{10};
    // The DNS servers asked for backends named by name, comma-separated
    // ADDR[:PORT]; empty: those of /etc/resolv.conf.
    std::string regionResolvers;
    // An answer is kept for its TTL, within these.
    std::chrono::seconds regionResolveMin{1};
    std::chrono::seconds regionResolveMax{300};
    // Active checks of each backend, on the control loop; none by default.
    RegionCheck regionCheck;
    TlsSettings tls;
    AccessLogSettings accessLog;  // [Log]
};

// The per-source limits as the table of sources applies them.
SourceLimits SourceLimitsOf(const HostSettings& settings);

// "echo", or the backends as configured, blank-separated.
inline std::string RegionBackendText(const HostSettings& settings) {
    if (settings.regionBackends.empty()) return "echo";
    std::string text;
    for (const auto& backend : settings.regionBackends) {
        text.append(text.empty() ? "" : " ").append(backend->text);
        if (backend->weight != 1) text.append(";weight=").append(std::to_string(backend->weight));
        if (backend->backup) text.append(";backup");
    }
    return text;
}

struct HostConfig {
    std::string fileName;
    IniData items;
    HostSettings settings;
    // When the text was read and checked.
    std::chrono::system_clock::time_point loadedAt{};
};

struct ConfigLoad {
    std::shared_ptr<const HostConfig> config;
    // "FILE:LINE: REASON" when config is null, or "FILE: REASON" for the file
    // as a whole.
    std::string error;
    // "FILE:LINE: TEXT" for what loads but will not work as written; the
    // caller logs them.
    std::vector<std::string> warnings = {};
};

// "FILE:LINE: " of the item section/key, for a message about it; "FILE: "
// when the file does not hold it.
std::string ItemLocation(const HostConfig& config, std::string_view section, std::string_view key);

// Reads the whole file, which must be a regular one, and checks it: every
// section and key must be known.
ConfigLoad LoadConfig(const std::string& fileName);

// The same from text already read.
ConfigLoad ConfigFromText(const std::string& fileName, std::string_view text);

// The configuration in force (never null: an empty one before any install).
std::shared_ptr<const HostConfig> CurrentConfig();
void InstallConfig(std::shared_ptr<const HostConfig> config);

// Moves on at every install, so that a reader may keep what it took from the
// configuration while this stays the same.
uint64_t ConfigGeneration();

}  // namespace plvk
