/*
 * Keeps the current TLS context behind a mutex and hands it out as a shared pointer. Start and
 * Install swap the pointer, while PrepareReload builds a replacement without storing it, so a
 * reload that fails to load leaves the context in use as it was.
 */
#include "plvk-host/net/tls_serving.h"

#include <string>

#include "plvk-host/config/config.h"

namespace plvk {

namespace {

std::shared_ptr<const TlsContext> Built(const HostConfig& config, std::string& error) {
    size_t line = 0;
    std::string why;
    std::shared_ptr<const TlsContext> context = TlsContext::Build(config.settings.tls, why, line);
    if (!context) error = config.fileName + ":" + std::to_string(line) + ": " + why;
    return context;
}

}  // namespace

std::string TlsServing::Start(const HostConfig& config) {
    std::string error;
    std::shared_ptr<const TlsContext> context = Built(config, error);
    std::lock_guard lock(mutex_);
    current_ = std::move(context);
    return error;
}

std::shared_ptr<const TlsContext> TlsServing::Current() {
    std::lock_guard lock(mutex_);
    return current_;
}

std::string TlsServing::PrepareReload(const HostConfig& config,
                                      std::shared_ptr<const TlsContext>& context) const {
    {
        // The lock covers this check alone: building reads files, and holding the mutex over that
        // would make callers of Current wait.
        std::lock_guard lock(mutex_);
        if (!current_) return {};
    }
    std::string error;
    context = Built(config, error);
    return error;
}

void TlsServing::Install(std::shared_ptr<const TlsContext> context) {
    if (!context) return;
    std::lock_guard lock(mutex_);
    current_ = std::move(context);
}

}  // namespace plvk
