// The host's fixed texts for the result codes of zq_host.h.
#pragma once

#include <cstdint>

#include "zq_host.h"

namespace plvk {

// The fixed description of code, or null when the host has none.
const char* KnownErrorDescription(int32_t code);

}  // namespace plvk
