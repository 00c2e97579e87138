// Where a control command's answer goes: parts of whole lines, as long as the
// client keeps reading them, then the end, after which the client's next
// line is taken.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plvk {

struct ControlReply {
    // The answer's last text, ended by its empty line.
    std::function<void(std::string text)> end;
    // More before the end; more runs later, on the control loop, once the
    // client can take the next part, and never once it has gone.
    std::function<void(std::string text, std::function<void()> more)> part;
    // In place of end: the text with copies of the descriptors passed along
    // (SCM_RIGHTS), which stay the caller's. Null where the client is no
    // Unix socket.
    std::function<void(std::string text, const std::vector<int>& descriptors)> endWithDescriptors =
        {};
    // The client's user as the kernel names it (SO_PEERCRED); none when not known.
    std::optional<uid_t> peerUid = std::nullopt;
};

}  // namespace plvk
