/*
 * Measures how long the main thread goes between GLib polls by swapping the poll function of
 * GLib's default main context for a wrapper. start() looks up GLib's functions at run time,
 * records the main thread and GLib's own poll, and then installs watchedPoll. The wrapper updates
 * the shared Watch counters only on the main thread and forwards every call. report() reads and
 * resets the longest gap. afterFirstPaint uses the poll counter to hold a callback back until a
 * poll has followed the window's first paint. Both need start() to have run first.
 */
#include "tools/app-state-driver/main_thread_watch.hpp"

#include <dlfcn.h>
#include <time.h>

#include <QAbstractEventDispatcher>
#include <QEvent>
#include <QMetaObject>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tarnel::MainThreadWatch {

namespace {

// GLib's own declarations on Linux (glib/gpoll.h, glib/gmain.h). GLib comes
// loaded with Qt, and the build has no other use for its headers.
struct GPollFD {
    int fd;
    unsigned short events;
    unsigned short revents;
};
struct GMainContext;
using GPollFunc = int (*)(GPollFD* descriptors, unsigned count, int timeout);

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

constexpr const char* kNotWatched = "the main thread is not watched (setting \"watchMainThread\")";

// Set up by start() before the wrapper is installed; its other fields are the
// main thread's alone.
struct Watch {
    bool started = false;
    std::thread::id mainThread;
    GPollFunc poll = nullptr;  // GLib's own
    std::optional<Clock::time_point> returned;  // from the main thread's last poll
    std::uint64_t polls = 0;
    Clock::duration longest{};
};
Watch watch;

int watchedPoll(GPollFD* descriptors, unsigned count, int timeout) {
    // Calls from other threads go straight to GLib's poll and leave the counters alone, since the
    // Watch fields belong to the main thread.
    if (std::this_thread::get_id() != watch.mainThread) return watch.poll(descriptors, count, timeout);
    const Clock::time_point called = Clock::now();
    // The gap from the last poll's return to this call is the block that just ended: returned at
    // 10.000 s and called at 10.250 s gives 0.25 s, kept if it beats the longest. The first call
    // has no return to measure from, so it counts nothing.
    if (watch.returned) watch.longest = std::max(watch.longest, called - *watch.returned);
    ++watch.polls;
    const int result = watch.poll(descriptors, count, timeout);
    // The time is stamped after the poll returns, so waiting inside the poll is never part of a
    // block.
    watch.returned = Clock::now();
    return result;
}

template <typename Function>
Function glibFunction(const char* name) {
    // RTLD_DEFAULT searches the objects already loaded into the process, so this finds GLib only
    // once Qt has brought it in. A missing symbol throws instead of returning null.
    void* found = ::dlsym(RTLD_DEFAULT, name);
    if (found == nullptr) throw std::runtime_error(std::string("GLib's ") + name + " is not loaded");
    return reinterpret_cast<Function>(found);
}

// Calls `then` on a later turn than the one under way: once the main thread
// has polled since `polls`.
void afterPollSince(QObject& context, std::uint64_t polls, std::function<void()> then) {
    QMetaObject::invokeMethod(
        &context,
        [&context, polls, then = std::move(then)]() mutable {
            // If no poll has happened since the snapshot, this queued call ran without the main
            // thread returning to its loop, so it queues itself again until a poll has passed.
            if (watch.polls == polls) {
                afterPollSince(context, polls, std::move(then));
            } else {
                then();
            }
        },
        Qt::QueuedConnection);
}

class FirstPaint final : public QObject {
public:
    // Parenting to the window means this object is destroyed with the window if no paint ever
    // arrives.
    FirstPaint(QWidget& window, std::function<void()> then) : QObject(&window), then_(std::move(then)) {
        window.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only the parent's first Paint acts. Removing the filter stops later paints from acting
        // again, and returning false lets every event, this paint included, reach the window.
        if (watched == parent() && event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // The counter is read during the paint, so `then` runs only after a poll that ends the
            // paint's block.
            afterPollSince(*watched, watch.polls, std::move(then_));
            deleteLater();
        }
        return false;
    }

private:
    std::function<void()> then_;
};

}  // namespace

void start() {
    // A second start would read watchedPoll back as GLib's poll and make the wrapper call itself.
    if (watch.started) return;
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (dispatcher == nullptr || !dispatcher->inherits("QEventDispatcherGlib")) {
        throw std::runtime_error("the main thread's event loop is not GLib's");
    }
    const auto defaultContext = glibFunction<GMainContext* (*)()>("g_main_context_default");
    const auto pollOf = glibFunction<GPollFunc (*)(GMainContext*)>("g_main_context_get_poll_func");
    const auto setPoll = glibFunction<void (*)(GMainContext*, GPollFunc)>("g_main_context_set_poll_func");
    GMainContext* context = defaultContext();
    watch.mainThread = std::this_thread::get_id();
    watch.poll = pollOf(context);
    // started and poll are set before the wrapper is installed, so the first wrapped call already
    // finds GLib's poll.
    watch.started = true;
    setPoll(context, watchedPoll);
}

json::OrderedValue report() {
    if (!watch.started) throw std::invalid_argument(kNotWatched);
    // A count of zero means the wrapper has never run on the main thread, so no block has been
    // measured.
    if (watch.polls == 0) {
        throw std::invalid_argument("the main thread's event loop does not poll through GLib's default context");
    }
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    json::OrderedValue fields = json::OrderedValue::object();
    fields["cpu"] = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    fields["longestBlock"] = std::chrono::duration<double>(watch.longest).count();
    watch.longest = {};
    return fields;
}

void afterFirstPaint(QWidget& window, std::function<void()> then) {
    if (!watch.started) throw std::invalid_argument(kNotWatched);
    // The window owns FirstPaint as its parent, and FirstPaint deletes itself after the first
    // paint.
    new FirstPaint(window, std::move(then));
}

}  // namespace tarnel::MainThreadWatch
