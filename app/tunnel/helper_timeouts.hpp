#pragma once

// The time-outs of the application's calls to the privileged helper, in
// seconds; each call waits at most this long for its answer.

namespace tarnel::helper_timeouts {

// A question of the helper's state (its runtime, its protection) and the
// renewal of the protection's lease.
inline constexpr double kStatus = 2.0;
// A change of the machine: the disconnect, the stop of an attempt's tunnel,
// the system proxy turned on or off.
inline constexpr double kChange = 8.0;
// The cancel of an attempt's start, which never holds up the Connect or
// Disconnect that asks it, nor the error of a preparation or start that was
// lost on the way; and launch recovery's questions, which are repeated.
inline constexpr double kQuick = 0.75;

}  // namespace tarnel::helper_timeouts
