#pragma once

#include <functional>

#include "common/base/json.hpp"

class QWidget;

namespace tarnel {

// How the driver's main thread spends its time, for benchmarks: the CPU time
// it used (CLOCK_THREAD_CPUTIME_ID) and the longest time it went without
// returning to its event loop (a block: the window takes no input and paints
// nothing meanwhile).
//
// Qt's event loop here is GLib's. Its dispatcher's aboutToBlock and awake
// signals bracket a whole turn, the wait for events and the work the turn
// dispatched together, so they cannot part the two. The watch wraps the
// poll function of GLib's default main context instead: a block is the time
// from one poll's return to the next poll's call, and it ends at the poll
// whether that poll waits or only looks.
namespace MainThreadWatch {

// Starts watching, on the main thread, once its QApplication exists; throws
// std::runtime_error when the event loop is not GLib's.
void start();

// {"cpu": the main thread's CPU time so far, "longestBlock": the longest
// block that ended since the last report (since start() for the first)}, in
// seconds; the next report starts over. The block in progress (the caller's
// own) is not counted yet. Main thread only; throws std::invalid_argument
// when the watch was not started.
[[nodiscard]] json::OrderedValue report();

// Calls `then` once the main thread has returned to its event loop after
// painting `window` for the first time: the paint's block has ended, and
// report() counts it. Throws std::invalid_argument when the watch was not
// started.
void afterFirstPaint(QWidget& window, std::function<void()> then);

}  // namespace MainThreadWatch

}  // namespace tarnel
