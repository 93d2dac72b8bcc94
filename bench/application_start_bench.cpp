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
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process/child_process.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace tarnel {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = fs::path(TARNEL_APPLICATION_BUNDLE) / "Contents/MacOS/Tarnel Direct";
constexpr const char* kSocketName = "app.tarnel.direct.instance";

// The program with `arguments`, offscreen, in the user directories under
// `home`, its output dropped.
ChildProcess startProgram(const fs::path& home, std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.executable = kProgram;
    options.arguments = std::move(arguments);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("XDG_") && !text.starts_with("HOME=") && !text.starts_with("QT_QPA_PLATFORM=") &&
            !text.starts_with("DISPLAY=")) {
            environment.emplace_back(text);
        }
    }
    for (const char* name : {"data", "config", "runtime", "home"}) {
        fs::create_directory(home / name);
        fs::permissions(home / name, fs::perms::owner_all);
    }
    environment.insert(environment.end(),
                       {"QT_QPA_PLATFORM=offscreen", "HOME=" + (home / "home").string(),
                        "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                        "XDG_RUNTIME_DIR=" + (home / "runtime").string()});
    options.environment = std::move(environment);
    options.inputRedirect = ChildProcess::Redirect::null();
    options.output = ChildProcess::Redirect::null();
    options.error = ChildProcess::Redirect::null();
    return ChildProcess::spawn(options);
}

// Whether the running program listens on its socket within `seconds`.
bool waitUntilListening(const ChildProcess& program, const fs::path& home, double seconds) {
    const fs::path socket = home / "runtime" / kSocketName;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (struct stat status {}; ::lstat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode);) {
        if (!program.isRunning() || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void BM_SecondStartHandsOverAndEnds(benchmark::State& state) {
    const testing::TemporaryDirectory home;
    ChildProcess first = startProgram(home.path(), {});
    if (!waitUntilListening(first, home.path(), 60.0)) {
        state.SkipWithError("the first program never listened");
        first.stop(5.0, 5.0);
        return;
    }
    for (auto _ : state) {
        ChildProcess second = startProgram(home.path(), {});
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
