// The server's TLS listeners: listening, the handshake of each connection
// on its worker loop, and the context a reload replaces.
#include <string>

#include "plvk-host/base/endpoint.h"
#include "plvk-host/config/config.h"
#include "plvk-host/net/tls_context.h"
#include "plvk-host/output/output.h"
#include "plvk-host/runtime/server.h"
#include "plvk-host/runtime/tls_intake.h"

namespace {

// Gives the place of a TLS fault as file, line and reason: "a.conf", 12 and "no key" give
// "a.conf:12: no key".
std::string LocatedTlsError(const std::string& configFile, size_t line, const std::string& why) {
    return configFile + ":" + std::to_string(line) + ": " + why;
}

}  // namespace

const std::vector<std::string>& Server::TlsListenerTexts() const {
    return tlsListenerTexts_;
}

// With no TLS address configured this succeeds and leaves tls_ null. Otherwise the context is
// built before a socket is opened, so bad TLS settings fail first.
bool Server::ListenTls(std::string& error) {
    std::shared_ptr<const HostConfig> config = CurrentConfig();
    const TlsSettings& settings = config->settings.tls;
    if (settings.listen.empty()) return true;
    size_t line = 0;
    std::string why;
    tls_ = TlsContext::Build(settings, why, line);
    if (!tls_) {
        error = LocatedTlsError(options_.configFile, line, why);
        return false;
    }
    for (const std::string& text : settings.listen) {
        asio::ip::tcp::endpoint address = *EndpointOf(text);
        auto listener = std::make_unique<Listener>(control_, std::string());
        asio::ip::tcp::endpoint local;
        if (asio::error_code failure = ListenOn(listener->Socket(), address, local)) {
            error = "cannot listen on " + EndpointText(address) + ": " + failure.message();
            return false;
        }
        tlsListenerTexts_.push_back(EndpointText(local));
        // The label reads back the text just pushed, and must be set before the move below leaves
        // listener null.
        listener->SetLabel("the TLS listener " + tlsListenerTexts_.back());
        tlsListeners_.push_back(std::move(listener));
    }
    return true;
}

// Returns a shared copy taken under the lock, so a handshake's context stays alive even if
// InstallTls replaces tls_ meanwhile.
std::shared_ptr<const TlsContext> Server::CurrentTls() {
    std::lock_guard lock(tlsMutex_);
    return tls_;
}

void Server::TakeTlsHandshake(asio::ip::tcp::socket socket, int32_t id, const std::string& label,
                              const Peer& peer, const std::shared_ptr<SourceHold>& hold) {
    std::string peerText = peer ? EndpointText(*peer) : std::string("an unknown address");
    // The header timeout also bounds the handshake; it is read for each connection, so a reload
    // applies to the next one.
    auto timeout = std::chrono::seconds(CurrentConfig()->settings.headerTimeoutSeconds);
    // The hold goes with the handshake: one that fails gives its place back.
    TlsIntake::Start(
        std::move(socket), CurrentTls(), peerText, label, timeout,
        [this, id, peer, hold](asio::ip::tcp::socket secured, std::unique_ptr<TlsStream> tls) {
            // The callback holds a plain this, so the server must outlive every handshake still
            // running.
            OnAccepted(std::move(secured), id, peer, std::move(tls), hold);
        });
}

// Builds the new context without touching tls_, so a failed build leaves the current one serving.
// An empty return means no error, and InstallTls then puts the context in force.
std::string Server::PrepareTlsReload(const HostConfig& config,
                                     std::shared_ptr<const TlsContext>& context) {
    // Without open TLS listeners context stays as the caller passed it, even if the new
    // configuration names TLS addresses.
    if (tlsListeners_.empty()) return {};
    size_t line = 0;
    std::string why;
    context = TlsContext::Build(config.settings.tls, why, line);
    return context ? std::string() : LocatedTlsError(config.fileName, line, why);
}

// Live conversations keep the context they began with; new handshakes take this.
void Server::InstallTls(std::shared_ptr<const TlsContext> context) {
    // Null means there is nothing to replace, so the context in force stays.
    if (!context) return;
    std::lock_guard lock(tlsMutex_);
    tls_ = std::move(context);
}
