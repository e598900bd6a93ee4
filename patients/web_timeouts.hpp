#pragma once
// The waits of the web platform's requests; apart from the client so that what only keeps the
// waits (the application's sync state) needs no more of it.
#include <cstdint>

namespace vx {

inline constexpr std::int64_t kWebSyncDebounceMs = 250;
inline constexpr std::int64_t kSessionSyncTimeoutMs = 15'000;
inline constexpr std::int64_t kPatientSendTimeoutMs = 20'000;

}  // namespace vx
