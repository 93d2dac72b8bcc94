#include "platform/process_protection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tarnel {
namespace {

// What the application keeps of its environment: the window's session, and
// nothing that names a folder a library loads code from or steers one.
TEST(ApplicationEnvironment, KeepsTheWindowsSessionAndNothingThatLoadsCode) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                             "AT_SPI_BUS_ADDRESS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_IM_MODULE", "XMODIFIERS",
                             "QT_QPA_PLATFORM", "QT_SCALE_FACTOR", "LANG", "LC_ALL", "LC_MESSAGES", "HOME",
                             "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CURRENT_DESKTOP", "PATH"}) {
        EXPECT_TRUE(ProcessProtection::isApplicationEnvironmentVariable(name)) << name;
    }
    for (const char* name :
         {// Plugin and module folders of Qt, the web engine and the desktop's libraries.
          "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QML2_IMPORT_PATH", "QML_IMPORT_PATH",
          "QTWEBENGINEPROCESS_PATH", "QTWEBENGINE_RESOURCES_PATH", "QTWEBENGINE_CHROMIUM_FLAGS",
          "QTWEBENGINE_REMOTE_DEBUGGING", "QTWEBENGINE_DISABLE_SANDBOX", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE",
          "QT_QPA_GENERIC_PLUGINS", "GTK_MODULES", "GTK_PATH", "GTK_IM_MODULE_FILE", "GIO_MODULE_DIR",
          "GIO_EXTRA_MODULES", "GSETTINGS_BACKEND", "LIBGL_DRIVERS_PATH", "__EGL_VENDOR_LIBRARY_DIRS",
          "VK_ICD_FILENAMES", "GST_PLUGIN_PATH", "OPENSSL_CONF", "OPENSSL_MODULES", "SSL_CERT_FILE",
          // The loader's (which secure execution ignores anyway) and glibc's.
          "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "GCONV_PATH", "LOCPATH", "NLSPATH",
          // The test host's mark and the test helpers' settings: not the application's.
          "XCTestConfigurationFilePath", "TARNEL_HELPER_SOCKET", "TARNEL_INJECTED_MARKER",
          // Near misses of kept names.
          "display", "DISPLAY ", "LC_", "XDG_", "QT_", "", "PATH2", "HOME="}) {
        EXPECT_FALSE(ProcessProtection::isApplicationEnvironmentVariable(name)) << name;
    }
    // A sanitizer build hands the sanitizers' options on to the sanitized
    // programs it starts (the stand-ins); a release build does not.
#if defined(__SANITIZE_ADDRESS__)
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        EXPECT_EQ(ProcessProtection::isApplicationEnvironmentVariable(name), sanitized) << name;
    }
}

// This process's environment, replaced for the test and put back after it.
class ReplacedEnvironment {
public:
    explicit ReplacedEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {
        for (std::string& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
        saved_ = environ;
        environ = pointers_.data();
    }
    ~ReplacedEnvironment() { environ = saved_; }
    ReplacedEnvironment(const ReplacedEnvironment&) = delete;
    ReplacedEnvironment& operator=(const ReplacedEnvironment&) = delete;

    [[nodiscard]] static std::vector<std::string> now() {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
        return entries;
    }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
    char** saved_ = nullptr;
};

// Every entry the test refuses goes, also several in a row, each of a name
// that comes twice, one without "=" and one with an empty name; the kept ones
// stay in their order, and getenv no longer finds the others.
TEST(ApplicationEnvironment, KeepOnlyEnvironmentRemovesEveryOtherEntry) {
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
