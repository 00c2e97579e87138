/*
 * Reads the TLS section into TlsSettings and derives the limit on handshakes. ReadTlsSettings
 * takes the files first and the listeners last, because a listener is accepted only once
 * certificate and key are known. Its helpers return a reason, empty for success, and the reader
 * sets line to the item at fault. PEM files are not opened and cipher lists not checked here;
 * their line numbers are kept in the settings beside the values.
 */
#include "plvk-host/config/tls_settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <utility>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/base/text.h"

namespace plvk {

namespace {

constexpr size_t MostHandshakes = 1000000;

// TLS 1.1 and older are refused by every current client and standard.
constexpr std::string_view Protocols[] = {"TLSv1.2", "TLSv1.3"};

// Addresses are appended, and the final check looks at the whole vector, so it must come in empty.
// EndpointOf serves only as a check; the text itself is kept.
std::string ReadListen(const std::string& key, const IniItem& item,
                       std::vector<std::string>& addresses) {
    for (std::string_view word : BlankSeparatedWords(item.value)) {
        std::string address(word);
        if (!EndpointOf(address))
            return std::string(key)
                .append(" must be blank-separated ADDR:PORT or [ADDR]:PORT addresses, not \"")
                .append(address)
                .append("\"");
        addresses.push_back(std::move(address));
    }
    if (addresses.empty()) return key + " is empty; leave it out for no such TLS listener";
    return {};
}

std::string ReadProtocol(const IniItem& item, TlsSettings& settings) {
    for (std::string_view name : Protocols) {
        if (!EqualsIgnoringCase(name, item.value)) continue;
        // Stores the table's spelling, not the user's: "tlsv1.3" becomes "TLSv1.3".
        settings.minProtocol = std::string(name);
        return {};
    }
    return "min-protocol must be TLSv1.2 or TLSv1.3, not \"" + item.value + "\"";
}

// Tested before the value is taken as a path, so a file whose name begins this way must be written
// with "./" in front.
constexpr std::string_view CredentialPrefix = "credential:";

// "credential:NAME": the file systemd's LoadCredential= put in
// $CREDENTIALS_DIRECTORY; path set, or why not.
std::string CredentialFile(const std::string& value, std::string& path) {
    // The name must be a single entry of the credentials folder: a slash or ".." would lead out of
    // it, and "." or nothing would name the folder itself.
    std::string name = value.substr(CredentialPrefix.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return "\"" + value + "\" must name a credential, credential:NAME, NAME without a slash";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing sets the environment once threads run.
    const char* folder = std::getenv("CREDENTIALS_DIRECTORY");
    // An empty variable counts as unset; otherwise the path would become "/NAME", in the root
    // folder.
    if (folder == nullptr || *folder == '\0')
        return "\"" + value +
               "\" names a credential, but CREDENTIALS_DIRECTORY is not set (LoadCredential= in "
               "the unit sets it)";
    path = std::string(folder) + "/" + name;
    return {};
}

std::string ReadMaxHandshakes(const IniItem& item, TlsSettings& settings) {
    std::optional<uint64_t> number = DigitsValue(item.value, MostHandshakes);
    if (number && *number >= 1) {
        settings.maxHandshakes = *number;
        return {};
    }
    return "max-handshakes must be a whole number from 1 to " + std::to_string(MostHandshakes) +
           ", not \"" + item.value + "\"";
}

// Relative names start from the configuration file's folder, not the working directory: "cert.pem"
// in "/etc/h/host.conf" is "/etc/h/cert.pem". A configuration file named without a slash leaves
// the name as it is.
std::string FileFrom(const std::string& configFile, const std::string& name) {
    if (name.starts_with('/')) return name;
    size_t slash = configFile.rfind('/');
    return slash == std::string::npos ? name : configFile.substr(0, slash + 1) + name;
}

}  // namespace

std::string ReadTlsSettings(const std::string& configFile, const IniData& items,
                            TlsSettings& settings, size_t& line) {
    // Pointers into settings let one loop fill three items; a further PEM file needs only a row
    // here.
    struct {
        const char* key;
        std::string* value;
        size_t* line;
    } files[] = {
        {"certificate", &settings.certificate, &settings.certificateLine},
        {"key", &settings.key, &settings.keyLine},
        {"client-ca", &settings.clientCa, &settings.clientCaLine},
    };
    for (auto& file : files) {
        const IniItem* item = FindIniItem(items, "TLS", file.key);
        if (item == nullptr) continue;
        if (item->value.empty()) {
            line = item->line;
            return std::string(file.key) + " is empty; name a PEM file";
        }
        *file.line = item->line;
        if (item->value.starts_with(CredentialPrefix)) {
            std::string reason = CredentialFile(item->value, *file.value);
            if (!reason.empty()) {
                line = item->line;
                return std::string(file.key) + " " + reason;
            }
            // CredentialFile has already stored the full path, so FileFrom must not replace it
            // with the raw value.
            continue;
        }
        *file.value = FileFrom(configFile, item->value);
    }
    for (auto [key, value, at] :
         {std::tuple{"ciphers", &settings.ciphers, &settings.ciphersLine},
          std::tuple{"ciphersuites", &settings.ciphersuites, &settings.ciphersuitesLine}}) {
        if (const IniItem* item = FindIniItem(items, "TLS", key)) {
            *value = item->value;
            *at = item->line;
        }
    }
    std::string reason;
    const IniItem* protocol = FindIniItem(items, "TLS", "min-protocol");
    // The helper runs only when the item exists, and its result is kept in reason for the return.
    if (protocol != nullptr && !(reason = ReadProtocol(*protocol, settings)).empty()) {
        line = protocol->line;
        return reason;
    }
    const IniItem* most = FindIniItem(items, "TLS", "max-handshakes");
    if (most != nullptr && !(reason = ReadMaxHandshakes(*most, settings)).empty()) {
        line = most->line;
        return reason;
    }
    for (auto [key, addresses] : {std::pair{"listen", &settings.listen},
                                  std::pair{"proxy-listen", &settings.proxyListen}}) {
        const IniItem* listen = FindIniItem(items, "TLS", key);
        if (listen == nullptr) continue;
        // Set before the checks, as two different errors below may report this item.
        line = listen->line;
        if (!(reason = ReadListen(key, *listen, *addresses)).empty()) return reason;
        if (settings.certificate.empty() || settings.key.empty())
            return std::string(key) + " needs certificate and key in [TLS]";
    }
    return {};
}

// Once ReadTlsSettings has succeeded, true here also means that certificate and key are set.
bool AnyTlsListener(const TlsSettings& settings) {
    return !settings.listen.empty() || !settings.proxyListen.empty();
}

// A quarter of the soft descriptor limit, kept within 1 to 1024, so that handshakes leave
// descriptors for other work: 1024 gives 256, 8192 gives 1024, 3 gives 1. Worked out at the first
// call and then fixed, so a later change of the limit goes unnoticed.
size_t DefaultMaxTlsHandshakes() {
    static const size_t Default = [] {
        constexpr rlim_t Most = 1024;
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return static_cast<size_t>(Most);
        return static_cast<size_t>(std::clamp<rlim_t>(limit.rlim_cur / 4, 1, Most));
    }();
    return Default;
}

// 0 means not configured; ReadMaxHandshakes refuses a written 0, so the two cannot be confused.
size_t MaxTlsHandshakes(const TlsSettings& settings) {
    return settings.maxHandshakes != 0 ? settings.maxHandshakes : DefaultMaxTlsHandshakes();
}

}  // namespace plvk
