// Where a control command's answer goes: parts of whole lines, as long as the
// client keeps reading them, then the end, after which the client's next
// line is taken.
#pragma once

#include <functional>
#include <string>

struct ControlReply {
    // The answer's last text, ended by its empty line.
    std::function<void(std::string text)> end;
    // More before the end; more runs later, on the control loop, once the
    // client can take the next part, and never once it has gone.
    std::function<void(std::string text, std::function<void()> more)> part;
};
