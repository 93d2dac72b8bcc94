#include "platform/process_protection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/replaced_environment.hpp"

namespace tarnel {
namespace {

// Every entry the test refuses goes, also several in a row, each of a name
// that comes twice, one without "=" and one with an empty name; the kept ones
// stay in their order, and getenv no longer finds the others.
TEST(ProcessProtection, KeepOnlyEnvironmentRemovesEveryOtherEntry) {
    const ReplacedEnvironment replaced({"DISPLAY=:7", "QT_PLUGIN_PATH=/tmp/planted", "LD_PRELOAD=/tmp/planted.so",
                                        "GTK_MODULES=planted", "HOME=/home/alice", "NO_EQUALS", "=empty name",
                                        "QT_PLUGIN_PATH=/tmp/again", "LANG=ru_RU.UTF-8", "LANG=en_US.UTF-8",
                                        "QTWEBENGINE_CHROMIUM_FLAGS=--renderer-cmd-prefix=/tmp/planted"});
    const std::vector<std::string> removed =
        ProcessProtection::keepOnlyEnvironment([](std::string_view name) {
            return name == "DISPLAY" || name == "HOME" || name == "LANG";
        });
    EXPECT_EQ(ReplacedEnvironment::now(),
              (std::vector<std::string>{"DISPLAY=:7", "HOME=/home/alice", "LANG=ru_RU.UTF-8", "LANG=en_US.UTF-8"}));
    EXPECT_EQ(removed, (std::vector<std::string>{"QT_PLUGIN_PATH", "LD_PRELOAD", "GTK_MODULES", "NO_EQUALS", "",
                                                 "QT_PLUGIN_PATH", "QTWEBENGINE_CHROMIUM_FLAGS"}));
    EXPECT_EQ(std::getenv("QT_PLUGIN_PATH"), nullptr);
    EXPECT_EQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), nullptr);
    EXPECT_STREQ(std::getenv("LANG"), "ru_RU.UTF-8");
    // The environment still takes new entries.
    ASSERT_EQ(::setenv("QT_QPA_PLATFORM", "offscreen", 1), 0);
    EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
    ASSERT_EQ(::unsetenv("QT_QPA_PLATFORM"), 0);
}

}  // namespace
}  // namespace tarnel
