// The control commands a new host sends when it takes over the listening
// sockets: hand-over listeners, answered with the descriptors, and
// hand-over stop once it serves on them. Both only when [Control]
// hand-over allows it, and only for the host's own user or root.
#pragma once

#include "plvk-host/admin/control_reply.h"
#include "plvk-host/admin/control_target.h"

namespace plvk {

void HandOverListenersAnswer(ControlTarget& host, const ControlReply& reply);
void HandOverStopAnswer(ControlTarget& host, const ControlReply& reply);

}  // namespace plvk
