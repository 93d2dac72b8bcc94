// The window's route list at 100, 1,000 and 4,000 routes, in the real window:
// the application-state driver (tools/app-state-driver: the application's
// window over its state, offscreen, as "nobody", the main executable of a
// signed application) over fresh folders, beside the test helper in a network
// namespace of its own, imports a subscription signed for now and served
// over HTTPS on the namespace's loopback, as the end-to-end tests do. The
// subscription holds the catalog benchmark's kind of nodes
// (make_catalog_manifest.py --subscription), four routes each, in its compact
// form; the window lists the routes among the catalog of their countries.
//
//   BM_RouteListImport/routes:N   Import pressed with the access link typed, in a driver of its
//                                 own (no other size in its memory)
//     time              from the press to the "Imported N route(s)." line
//     busy_ms           the main thread's CPU time from the press until it is idle again, the
//                       list shown
//     longest_block_ms  the longest time in that span that the main thread went without
//                       returning to its event loop: the longest freeze of the window
//     rss_mb            the driver's resident set (VmRSS) once idle, in MB of 10^6 bytes
//   with 4,000 routes, then in the same driver, each from the action until idle again:
//     click_busy_ms     the main thread's CPU time of a click on the row of an unselected route
//     to_en_busy_ms, to_ru_busy_ms
//                       that of the language picker's switch to English, and back to Russian
//   BM_RouteListStart/routes:4000  a start over the folders of a driver that imported the list
//                                  and ended
//     time              from the driver's launch to the end of its window's first paint
//     update_busy_ms, update_longest_block_ms
//                       the main thread's CPU time and longest block from then until the
//                       background update that follows the start has committed the list and
//                       the main thread is idle again
//
// The main thread's figures are the driver's own (its "watchMainThread"
// setting; tools/app-state-driver/main_thread_watch.hpp). Idle: the main
// thread used less than 3 ms of CPU over 0.5 s, read every 0.1 s (a reading
// takes it about 0.1 ms); a span ends where that half second began.
//
// Each repetition is one iteration: one driver (two for a start), so each
// figure comes from a fresh process. The 4,000-route benchmarks run 5
// repetitions whatever --benchmark_repetitions says: with a row widget per
// route, one took about 18 s.
//
// Needs root (network namespaces); without it every benchmark is skipped.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "tests/e2e/app_state_driver.hpp"
#include "tests/e2e/helper_harness.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/signed_subscription.hpp"

namespace tarnel {
namespace {

using testing::AppStateDriver;

// Idle: less than kIdleCPU of main-thread CPU time over kIdleSpan.
constexpr double kIdleSpan = 0.5;
constexpr double kIdleCPU = 0.003;
constexpr double kReadingInterval = 0.1;
// What a run may take before it counts as stuck: far beyond the slowest list.
constexpr double kStuck = 600.0;

std::string accessLink(int routes) {
    return "https://sub.tarnel.test/sub/f/routes-" + std::to_string(routes) + ".txt";
}
std::string compactListPath(int routes) { return "/sub/m/routes-" + std::to_string(routes) + ".v2.json"; }

// The subscription of `routes` routes, signed once per run of the program.
const std::string& signedList(int routes) {
    static std::map<int, std::string> lists;
    if (const auto found = lists.find(routes); found != lists.end()) return found->second;
    const std::filesystem::path file =
        std::filesystem::path(TARNEL_ROUTE_LIST_NODES) / ("nodes-" + std::to_string(routes / 4) + ".json");
    const auto description = files::readIfExists(file);
    if (!description) throw std::runtime_error("missing " + file.string());
    return lists.emplace(routes, testing::signedSubscription(json::parse(*description))).first->second;
}

// The namespace with the helper and the subscription's HTTPS server.
class RouteListSetup {
public:
    RouteListSetup() : helper_(space_) {
        helper_.startHelper();
        if (!helper_.listening()) throw std::runtime_error("the helper does not listen");
        server_ = space_.inside([] {
            testing::HttpsTestServer::Options options;
            options.port = 443;
            return std::make_unique<testing::HttpsTestServer>(options);
        });
    }

    // Serves the list of `routes` routes in its compact form; its full
    // form's address answers 404.
    void serve(int routes) {
        server_->answer(compactListPath(routes), testing::TestHttpAnswer::ok(signedList(routes)));
    }

    // A driver whose main thread is watched, over fresh folders or over
    // those of `previous`.
    [[nodiscard]] std::unique_ptr<AppStateDriver> start(const AppStateDriver* previous = nullptr) const {
        AppStateDriver::Checks checks;
        checks.ipRouteAddress = "127.0.0.1";
        checks.wildcardDNSDomain = "tarnel.test";
        checks.traceHost = "trace.tarnel.test";
        checks.resolver = "127.0.0.1";
        AppStateDriver::Options options;
        options.addressPins = {HttpAddressPin{"sub.tarnel.test", 443, "127.0.0.1"}};
        options.moreCAFiles = {server_->caFile()};
        options.watchMainThread = true;
        return std::make_unique<AppStateDriver>(helper_, checks, previous, options);
    }

    // How often the list of `routes` routes was asked for.
    [[nodiscard]] std::size_t requests(int routes) const {
        const auto all = server_->requests();
        const std::string path = compactListPath(routes);
        return static_cast<std::size_t>(
            std::ranges::count_if(all, [&](const testing::TestHttpRequest& request) { return request.path == path; }));
    }

private:
    testing::NetworkNamespace space_;
    testing::HelperHarness helper_;
    std::unique_ptr<testing::HttpsTestServer> server_;
};

double cpuOf(const json::Value& report) { return report.at("cpu").get<double>(); }

// The main thread over a span.
struct Span {
    double busy = 0;          // CPU time, seconds
    double longestBlock = 0;  // seconds
};

// Reads the driver's main thread until it is idle, and `done` holds then:
// the span from `startCPU` (a report that began the driver's span) to the
// start of the idle time.
Span untilIdle(AppStateDriver& app, double startCPU, const std::function<bool()>& done = {}) {
    struct Reading {
        double at;
        double cpu;
    };
    std::deque<Reading> readings;
    double longest = 0;
    const double end = testing::monotonicNow() + kStuck;
    for (;;) {
        // The reply waits for the block in progress.
        const AppStateDriver::Reply report = app.mainThread(kStuck);
        const double cpu = cpuOf(report.value);
        longest = std::max(longest, report.value.at("longestBlock").get<double>());
        readings.push_back({report.at, cpu});
        while (readings.size() > 1 && report.at - readings[1].at >= kIdleSpan) readings.pop_front();
        const Reading& first = readings.front();
        if (report.at - first.at >= kIdleSpan && cpu - first.cpu < kIdleCPU && (!done || done())) {
            return {first.cpu - startCPU, longest};
        }
        if (testing::monotonicNow() > end) throw std::runtime_error("the main thread did not come to rest");
        std::this_thread::sleep_for(std::chrono::duration<double>(kReadingInterval));
    }
}

// The span of `action` on the idle driver's main thread, until it is idle
// again.
Span spanOf(AppStateDriver& app, const std::function<void()>& action) {
    const double start = cpuOf(app.mainThread().value);
    action();
    return untilIdle(app, start);
}

std::string printedLog(const AppStateDriver& app) {
    std::string text;
    for (const std::string& line : app.log()) text += "\n  " + line;
    return text;
}

// The first log entry from the `from`-th on that starts with one of
// `prefixes`; throws when none came or the driver ended.
AppStateDriver::LogEntry waitForLine(const AppStateDriver& app, const std::vector<std::string>& prefixes,
                                     std::size_t from) {
    const double end = testing::monotonicNow() + kStuck;
    for (;;) {
        const auto entries = app.logEntries();
        for (std::size_t index = from; index < entries.size(); ++index) {
            for (const std::string& prefix : prefixes) {
                if (entries[index].text.starts_with(prefix)) return entries[index];
            }
        }
        const std::string ending = app.ending();
        if (!ending.empty() || testing::monotonicNow() > end) {
            throw std::runtime_error("no line \"" + prefixes.front() + "\"" +
                                     (ending.empty() ? "" : " (the driver ended: " + ending + ")") + ":" +
                                     printedLog(app));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Presses Import with the access link of `routes` routes typed in: the
// press's stamp and that of the "Imported" line. Throws when the import
// failed or brought another number of routes.
std::pair<double, double> importList(AppStateDriver& app, int routes, double* startCPU = nullptr) {
    app.setAccessKey(accessLink(routes));
    const std::size_t seen = app.logEntries().size();
    if (startCPU != nullptr) *startCPU = cpuOf(app.mainThread().value);
    const double pressed = app.press("subscription.import");
    const AppStateDriver::LogEntry line = waitForLine(app, {"Imported ", "Import failed"}, seen);
    if (!line.text.starts_with("Imported " + std::to_string(routes) + " route(s).")) {
        throw std::runtime_error("the import: " + line.text);
    }
    return {pressed, line.at};
}

// The identifier of a row that the window shows for a route, enabled and
// unselected; throws when it shows none.
std::string unselectedRouteRow(AppStateDriver& app) {
    const json::Value state = app.state();
    for (const auto& entry : state.at("routeList")) {
        const std::string id = entry.get<std::string>();
        const json::Value row = app.control("route." + id).value;
        if (row.at("visible").get<bool>() && row.at("enabled").get<bool>() && !row.at("selected").get<bool>()) {
            return id;
        }
    }
    throw std::runtime_error("the window shows no enabled, unselected route row among " +
                             std::to_string(state.at("routeList").size()));
}

// The driver's resident set (VmRSS), in MB of 10^6 bytes.
double residentMegabytes(pid_t pid) {
    const auto status = files::readIfExists("/proc/" + std::to_string(pid) + "/status");
    if (status) {
        std::istringstream lines(*status);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("VmRSS:")) continue;
            std::istringstream fields(line.substr(6));
            double kibibytes = 0;
            if (fields >> kibibytes) return kibibytes * 1024.0 / 1e6;
        }
    }
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

double milliseconds(double seconds) { return seconds * 1000.0; }

// Runs `body` as the benchmark's repetition; what it throws ends the
// benchmark as failed, with the message.
template <typename Body>
void guarded(benchmark::State& state, Body&& body) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root (network namespaces)");
        return;
    }
    try {
        body();
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_RouteListImport(benchmark::State& state) {
    const int routes = static_cast<int>(state.range(0));
    guarded(state, [&] {
        RouteListSetup setup;
        setup.serve(routes);
        for (auto _ : state) {
            const auto app = setup.start();
            // Only the import's own work: the start's is over.
            untilIdle(*app, cpuOf(app->mainThread().value));
            double startCPU = 0;
            const auto [pressed, imported] = importList(*app, routes, &startCPU);
            const Span import = untilIdle(*app, startCPU);
            state.SetIterationTime(imported - pressed);
            state.counters["busy_ms"] = milliseconds(import.busy);
            state.counters["longest_block_ms"] = milliseconds(import.longestBlock);
            state.counters["rss_mb"] = residentMegabytes(app->pid());

            const std::string row = unselectedRouteRow(*app);
            if (routes < 4000) continue;
            state.counters["click_busy_ms"] = milliseconds(spanOf(*app, [&] {
                const std::size_t seen = app->logEntries().size();
                app->press("route." + row);
                waitForLine(*app, {"Selected "}, seen);
            }).busy);
            if (!app->control("route." + row).value.at("selected").get<bool>()) {
                throw std::runtime_error("the click did not select the row " + row);
            }
            // To the language not shown, then back.
            const bool english = app->control("window.language").value.at("text") == "EN";
            for (const std::string language : english ? std::vector{"RU", "EN"} : std::vector{"EN", "RU"}) {
                state.counters[language == "EN" ? "to_en_busy_ms" : "to_ru_busy_ms"] =
                    milliseconds(spanOf(*app, [&] { app->choose("window.language", language); }).busy);
            }
        }
    });
}
void BM_RouteListStart(benchmark::State& state) {
    const int routes = static_cast<int>(state.range(0));
    guarded(state, [&] {
        RouteListSetup setup;
        setup.serve(routes);
        for (auto _ : state) {
            const auto first = setup.start();
            importList(*first, routes);
            if (first->finish(kStuck) != 0) throw std::runtime_error("the importing driver did not end well");
            const std::size_t asked = setup.requests(routes);

            const auto second = setup.start(first.get());
            const auto painted = second->painted(kStuck);
            if (!painted) throw std::runtime_error("no first paint (" + second->ending() + ")");
            state.SetIterationTime(painted->at - second->launchedAt());
            const Span update = untilIdle(*second, cpuOf(painted->value), [&] {
                return setup.requests(routes) > asked && !second->state().at("isImporting").get<bool>();
            });
            for (const std::string& line : second->log()) {
                if (line.starts_with("Background update failed")) throw std::runtime_error(line);
            }
            state.counters["update_busy_ms"] = milliseconds(update.busy);
            state.counters["update_longest_block_ms"] = milliseconds(update.longestBlock);
        }
    });
}

// One iteration, one driver, per repetition; the figures in milliseconds.
void oneDriverARepetition(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgName("routes")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}
BENCHMARK(BM_RouteListImport)->Apply(oneDriverARepetition)->Arg(100)->Arg(1000);
BENCHMARK(BM_RouteListImport)->Apply(oneDriverARepetition)->Arg(4000)->Repetitions(5);
BENCHMARK(BM_RouteListStart)->Apply(oneDriverARepetition)->Arg(4000)->Repetitions(5);

}  // namespace
}  // namespace tarnel
