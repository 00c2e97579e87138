// The system's text for an errno value, safe from any thread (strerror is
// not).
#pragma once

#include <cstring>
#include <string>

namespace plvk {

inline std::string ErrorText(int error) {
    char buffer[128];
    // The GNU strerror_r: the text, in buffer or in static storage.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace plvk
