#include "plvk-host/admin/control_hand_over.h"

#include <unistd.h>

#include <string>

#include "plvk-host/config/config.h"

namespace plvk {

namespace {

// Why this client may not take the sockets; empty when it may. The socket's
// mode may let others in to read figures, never to take the listeners.
std::string Refusal(const ControlReply& reply) {
    if (!CurrentConfig()->settings.handOver)
        return "error: hand-over is off; [Control] hand-over = yes allows it\n\n";
    uid_t own = ::geteuid();
    if (!reply.peerUid || (*reply.peerUid != own && *reply.peerUid != 0))
        return "error: only user " + std::to_string(own) +
               " or root may take the listening sockets\n\n";
    if (!reply.endWithDescriptors) return "error: this client cannot take descriptors\n\n";
    return {};
}

}  // namespace

// One line a descriptor, in the order they ride in the message.
void HandOverListenersAnswer(ControlTarget& host, const ControlReply& reply) {
    std::string refusal = Refusal(reply);
    if (!refusal.empty()) return reply.end(refusal);
    std::optional<std::vector<HandedListener>> listeners = host.ListenersToHandOver();
    if (!listeners) return reply.end("error: the host is stopping\n\n");
    std::string text;
    std::vector<int> fds;
    for (const HandedListener& listener : *listeners) {
        text += "listener " + listener.kind + " " + listener.address + "\n";
        fds.push_back(listener.fd);
    }
    reply.endWithDescriptors(text + "\n", fds);
}

void HandOverStopAnswer(ControlTarget& host, const ControlReply& reply) {
    std::string refusal = Refusal(reply);
    if (!refusal.empty()) return reply.end(refusal);
    std::optional<size_t> seconds = host.StopAfterHandOver();
    if (!seconds) return reply.end("error: the host is stopping already\n\n");
    reply.end("ok: accepting no more; the graceful stop begins in " + std::to_string(*seconds) +
              (*seconds == 1 ? " second" : " seconds") + "\n\n");
}

}  // namespace plvk
