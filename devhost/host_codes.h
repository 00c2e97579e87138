// Result codes of the development host. The low codes are shared with the
// connector; the host's own codes start above the connector's highest.
#pragma once

#include <cstdint>

inline constexpr int32_t ZqOk = 0;
inline constexpr int32_t ZqReplyThenClose = 5;
inline constexpr int32_t ZqNoContext = 6;
inline constexpr int32_t ZqNoMemory = 7;
inline constexpr int32_t ZqClosing = 10;
inline constexpr int32_t ZqBadArgument = 11;
inline constexpr int32_t ZqNoRequestLine = 12;
inline constexpr int32_t ZqNoRegionConversation = 13;
inline constexpr int32_t ZqBadRegionRequest = 14;
inline constexpr int32_t ZqOutputFailed = 15;
inline constexpr int32_t ZqTruncated = 16;
// Failures of an exchange with a region backend.
inline constexpr int32_t ZqRegionUnavailable = 17;
inline constexpr int32_t ZqRegionTimedOut = 18;
inline constexpr int32_t ZqBadRegionReply = 19;
inline constexpr int32_t ZqRegionReplyTooLarge = 20;
inline constexpr int32_t ZqRegionClosed = 21;

// The fixed description of code, or null when the host has none.
const char* KnownErrorDescription(int32_t code);
