// A second start of the application while one runs: from the launch of the
// bundle's program to its exit, once it has handed its request over the
// instance socket to the running program (ApplicationProgramTest only holds
// it to its wait for the exit). The request carries no link: a link would be
// opened by the running program, and an account link would reach for the
// account service, which this build does not keep to loopback.
//
// Both programs run offscreen, in directories of the benchmark's own (so the
// instance socket is theirs alone); the first is stopped at the end.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "common/process/child_process.hpp"
#include "tests/support/application_program.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel {
namespace {

const std::filesystem::path kProgram =
    std::filesystem::path(TARNEL_APPLICATION_BUNDLE) / "Contents/MacOS/Tarnel Direct";

void BM_SecondStartHandsOverAndEnds(benchmark::State& state) {
    const testing::TemporaryDirectory home;
    ChildProcess first = testing::startApplicationProgram(kProgram, home.path(), {});
    if (const std::string failure = testing::waitUntilListening(first, home.path(), 60.0); !failure.empty()) {
        state.SkipWithError(failure.c_str());
        first.stop(5.0, 5.0);
        return;
    }
    for (auto _ : state) {
        ChildProcess second = testing::startApplicationProgram(kProgram, home.path(), {});
        const bool ended = second.waitForExit(60.0);
        if (!ended || second.exitStatus()->terminationStatus() != 0) {
            state.SkipWithError("the second start did not hand over and end");
            break;
        }
    }
    first.stop(5.0, 5.0);
}
BENCHMARK(BM_SecondStartHandsOverAndEnds)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace tarnel
