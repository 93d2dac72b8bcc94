#pragma once

#include <atomic>

#include "common/base/clock.hpp"

namespace tarnel::testing {

// A clock standing still at one instant that counts how often its wall time
// is read. A signed route list's verification and the build of its routes
// each read the wall time once, as their `now`, so the readings of a clock
// given only to them count them. Safe to read from several threads.
class CountingClock final : public Clock {
public:
    explicit CountingClock(double wallSeconds, double uptime = 1000.0) : wall_(wallSeconds), uptime_(uptime) {}

    [[nodiscard]] double uptime() const override { return uptime_; }
    [[nodiscard]] double wallSeconds() const override {
        ++wallReadings_;
        return wall_;
    }
    void sleepFor(double) const override {}

    [[nodiscard]] int wallReadings() const noexcept { return wallReadings_.load(); }

private:
    double wall_;
    double uptime_;
    mutable std::atomic<int> wallReadings_ = 0;
};

}  // namespace tarnel::testing
