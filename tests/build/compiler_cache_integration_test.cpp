// The compiler cache across clones: a second copy of a project built over the
// same cache takes every compile from it but the file of its own paths, and
// its program still reads its own paths; and no compile line of this build
// holds a path of the checkout or of the build inside a macro, where ccache
// cannot rewrite it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/json.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "tests/common/process_test_support.hpp"
#include "tests/support/build_products.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

// Runs a program with nothing in its environment but PATH and the cache's
// folder, so that no ccache setting of the caller's shapes what the test
// sees; its output. Throws when it fails.
std::string runWithCache(const fs::path& cache, std::vector<std::string> command) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> arguments{"-i", "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
                                       "CCACHE_DIR=" + cache.string()};
    arguments.insert(arguments.end(), command.begin(), command.end());
    const BoundedCommandResult result =
        BoundedCommandRunner::run(BoundedCommandInvocation{"/usr/bin/env", std::move(arguments)},
                                  BoundedCommandStreams{std::string(), true}, 1 << 20, withinSeconds(300.0));
    if (result.terminationStatus != 0) {
        throw std::runtime_error(command.front() + " failed (" + std::to_string(result.terminationStatus) +
                                 "): " + result.output);
    }
    return result.output;
}

// `ccache --print-stats`: one counter a line, its name, a tab and its value.
std::map<std::string, long> cacheStatistics(const fs::path& cache) {
    std::map<std::string, long> counters;
    std::istringstream lines(runWithCache(cache, {"ccache", "--print-stats"}));
    std::string name;
    long value = 0;
    while (lines >> name >> value) counters[name] = value;
    return counters;
}

// A copy of the small project in tests/fixtures/compiler-cache, configured as
// the test build is (Debug: with debug information) over the checkout's cmake/.
fs::path configuredCopy(const fs::path& folder, const fs::path& cache) {
    fs::copy(fs::path(TARNEL_TEST_FIXTURES) / "compiler-cache", folder, fs::copy_options::recursive);
    (void)runWithCache(cache, {TARNEL_CMAKE_COMMAND, "-S", folder.string(), "-B", (folder / "build").string(), "-G",
                               "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                               "-DTARNEL_CHECKOUT=" + std::string(TARNEL_SOURCE_DIR)});
    return folder / "build";
}

TEST(CompilerCache, ASecondCopyTakesEveryCompileFromTheCacheButTheFileOfItsPaths) {
    const TemporaryDirectory scratch;
    const fs::path cache = scratch / "cache";
    const fs::path first = scratch / "first";
    const fs::path second = scratch / "second";
    const fs::path firstBuild = configuredCopy(first, cache);
    const fs::path secondBuild = configuredCopy(second, cache);

    (void)runWithCache(cache, {TARNEL_CMAKE_COMMAND, "--build", firstBuild.string()});
    (void)runWithCache(cache, {"ccache", "--zero-stats"});
    (void)runWithCache(cache, {TARNEL_CMAKE_COMMAND, "--build", secondBuild.string()});

    // Three compiles: the precompiled header and probe.cpp, which uses it and
    // reads two paths, come from the cache; the generated file that holds the
    // second copy's paths is compiled anew.
    std::map<std::string, long> counters = cacheStatistics(cache);
    EXPECT_EQ(counters["direct_cache_hit"] + counters["preprocessed_cache_hit"], 2);
    EXPECT_EQ(counters["cache_miss"], 1);
    EXPECT_EQ(counters["could_not_use_precompiled_header"], 0);

    // Each copy's program reads its own paths, not those of the copy that
    // filled the cache.
    for (const fs::path& copy : {first, second}) {
        const fs::path program = copy / "build" / "probe";
        EXPECT_EQ(runWithCache(cache, {program.string()}), copy.string() + "\n" + program.string() + "\n");
    }
}

// The words of a compile line as CMake writes them into compile_commands.json
// for a POSIX shell: spaces between words, double and single quotes, and
// backslashes that escape the next character (inside double quotes only
// before ", \, $ and `).
std::vector<std::string> shellWords(std::string_view line) {
    constexpr std::string_view kEscapedInQuotes = "\"\\$`";
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else word += c;
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < line.size() && kEscapedInQuotes.find(line[i + 1]) != line.npos) {
                word += line[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else {
            inWord = true;
            if (c == '"' || c == '\'') quote = c;
            else if (c == '\\' && i + 1 < line.size()) word += line[++i];
            else word += c;
        }
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

TEST(CompilerCache, NoCompileLineOfThisBuildHoldsAPathOfTheCheckoutOrTheBuildInAMacro) {
    const fs::path checkout = fs::path(TARNEL_SOURCE_DIR);
    const fs::path build = fs::path(TARNEL_TEST_BINARY_DIR).parent_path();
    const json::Value commands = json::parse(readText(buildProduct("compile_commands.json")), json::TopLevel::array);
    ASSERT_FALSE(commands.empty());
    for (const json::Value& entry : commands) {
        for (const std::string& word : shellWords(json::asString(entry.at("command"), "command"))) {
            if (!word.starts_with("-D")) continue;
            EXPECT_EQ(word.find(checkout.string()), std::string::npos) << entry.at("file") << ": " << word;
            EXPECT_EQ(word.find(build.string()), std::string::npos) << entry.at("file") << ": " << word;
        }
    }
}

}  // namespace
}  // namespace tarnel::testing
