#pragma once
// How long an order push and a connection test wait for the analyzer; apart from the orders so
// that what only keeps the time-outs (the application) needs no more of them.

namespace vx {

inline constexpr double kFinalPushTimeoutSeconds = 4.0;  // the final push and the retry
inline constexpr double kOlderPushTimeoutSeconds = 5.0;
inline constexpr double kConnectionTestSeconds = 3.0;

}  // namespace vx
