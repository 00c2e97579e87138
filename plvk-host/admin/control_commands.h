// The commands of the control socket: what each line asks of a running host
// and the answer, run on the control loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plvk-host/admin/control_reply.h"
#include "plvk-host/admin/control_target.h"
#include "plvk-host/output/metrics.h"

namespace plvk {

// Gives reply the answer to one command line, at once or, for what waits for
// a settings event or for the client to read, later on the control loop:
// lines, each with its line end, and one empty line; an error is one line
// beginning "error: ". A long answer comes in parts.
void ControlAnswer(ControlTarget& host, const std::string& line, const ControlReply& reply);

// The gauges MetricsText shows, as the host's figures and its regions' backend
// pool give them now.
MetricsGauges MetricsGaugesNow(const std::vector<size_t>& relaysInFlight, Readiness readiness);

}  // namespace plvk
