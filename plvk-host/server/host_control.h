// The control commands' view of this server: the one place where they meet
// its sessions.
#pragma once

#include "plvk-host/admin/control_target.h"

namespace plvk {

class Server;

// The control socket's handler, set up in Server::Listen, keeps a reference to its ControlTarget,
// so this object must live as long as that handler can run. It adds no locking of its own; Reload
// must be called on the control loop.
class HostControl final : public ControlTarget {
public:
    explicit HostControl(Server& server) : server_(server) {}

    ServerFigures Figures() override;
    std::vector<ConversationFigures> ConversationsAfter(int32_t after, size_t most) override;
    std::optional<ConversationFigures> Conversation(int32_t id) override;
    SourcesFigures Sources(size_t most) override;
    AsyncOutcome Async(int32_t id, int32_t action) override;
    Reach SetTrace(int32_t id, std::optional<TraceOverride> override) override;
    void SendSettingsEvent(std::function<void()> sent) override;
    void Reload(std::function<void(const std::string& failure)> done) override;
    std::vector<std::string> ReopenFiles() override;
    std::string MetricsText() override;
    bool SetDraining(bool draining) override;
    std::optional<std::vector<HandedListener>> ListenersToHandOver() override;
    std::optional<size_t> StopAfterHandOver() override;

private:
    // Not owned; the server must outlive this object.
    Server& server_;
};

}  // namespace plvk
