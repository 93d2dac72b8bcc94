#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "common/base/files.hpp"
#include "platform/runtime_form.hpp"
#include "standins/sing-box/sing_box.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel {
namespace {

using RuntimeForm::RuntimeFeatures;

// A runtime in the test's directory: a script that prints `output` and exits
// with `status`, and counts its runs in "runs".
std::filesystem::path scriptedRuntime(const testing::TemporaryDirectory& directory, const std::string& output,
                                      int status) {
    const std::filesystem::path path = directory / "sing-box";
    // The script appends one "run" line per start to "runs", then prints `output` through `printf
    // '%s'`, so its backslashes and newlines reach the reader unchanged.
    files::writeAtomically(path,
                           "#!/bin/sh\necho run >> '" + (directory / "runs").string() + "'\nprintf '%s' '" + output +
                               "'\nexit " + std::to_string(status) + "\n",
                           0755);
    return path;
}

// Counts lines, one per start. A runtime never started leaves no file, which reads as "" and so as
// 0.
std::size_t runsOf(const testing::TemporaryDirectory& directory) {
    const std::string runs = files::readIfExists(directory / "runs").value_or("");
    return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
}

TEST(RuntimeFormIntegration, TheRealRuntimeAndTheStandInSayWhatTheyAre) {
    const std::optional<RuntimeFeatures> real = RuntimeForm::featuresOf(testing::realRuntime());
    ASSERT_TRUE(real);
    EXPECT_EQ(real->version, TARNEL_REAL_SING_BOX_VERSION);
    EXPECT_TRUE(real->has("with_gvisor")) << "the TUN stack the configurations name";

    const std::optional<RuntimeFeatures> standIn = RuntimeForm::featuresOf(testing::developmentSignedStandInRuntime());
    ASSERT_TRUE(standIn);
    EXPECT_EQ(standIn->version, standin::standInVersion);
    // The stand-in claims the tags of the pinned runtime.
    EXPECT_EQ(standIn->tags, real->tags);
}

TEST(RuntimeFormIntegration, AnAnswerIsKeptPerFileAndAFailureIsNoAnswer) {
    const testing::TemporaryDirectory directory;
    const std::filesystem::path runtime = scriptedRuntime(directory, "sing-box version 9.1\nTags: a,b\n", 0);
    const RuntimeFeatures first{"9.1", {"a", "b"}};
    EXPECT_EQ(RuntimeForm::featuresOf(runtime), first);
    // Answered from what was kept: the script's run count stays at 1.
    EXPECT_EQ(RuntimeForm::featuresOf(runtime), first);
    EXPECT_EQ(runsOf(directory), 1u) << "asked once while the file stays the same";

    // Another file in its place is asked again.
    const std::filesystem::path replaced = scriptedRuntime(directory, "sing-box version 9.2\nTags: c\n", 0);
    EXPECT_EQ(RuntimeForm::featuresOf(replaced), (RuntimeFeatures{"9.2", {"c"}}));

    struct Case {
        const char* name;
        std::string output;
        int status;
    };
    const Case failures[] = {
        {"exit status 1", "sing-box version 9.3\n", 1},
        {"another text", "usage: sing-box run -c FILE\n", 0},
    };
    // Each failing script gets its own directory and so its own path and run log.
    for (const Case& c : failures) {
        const testing::TemporaryDirectory other;
        EXPECT_EQ(RuntimeForm::featuresOf(scriptedRuntime(other, c.output, c.status)), std::nullopt) << c.name;
    }
    // A file that does not exist gives nullopt rather than throwing.
    EXPECT_EQ(RuntimeForm::featuresOf(directory / "missing"), std::nullopt);
}

}  // namespace
}  // namespace tarnel
