// The host's time texts: "YYYY-MM-DD HH:MM:SS" in local time, for host-log
// lines and for trace-line time stamps.
#pragma once

#include <cstddef>
#include <ctime>

namespace plvk {

inline constexpr size_t TimestampLength = 19;

// The text of tm into buffer (size bytes with the NUL, cut when shorter);
// false when it did not fit whole.
bool TimestampText(const std::tm& tm, char* buffer, size_t size);

// The same for t in local time.
bool LocalTimestampText(std::time_t t, char* buffer, size_t size);

}  // namespace plvk
