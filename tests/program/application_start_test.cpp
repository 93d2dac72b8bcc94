#include "app/program/application_start.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/replaced_environment.hpp"

namespace tarnel {
namespace {

// What the application keeps of its environment: the window's session, and
// nothing that names a folder a library loads code from or steers one.
TEST(ApplicationEnvironment, KeepsTheWindowsSessionAndNothingThatLoadsCode) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                             "AT_SPI_BUS_ADDRESS", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "QT_QPA_PLATFORM",
                             "QT_SCALE_FACTOR", "LANG", "LC_ALL", "LC_MESSAGES", "HOME", "XDG_RUNTIME_DIR",
                             "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_SESSION_TYPE"}) {
        EXPECT_TRUE(ApplicationStart::isApplicationEnvironmentVariable(name)) << name;
    }
    for (const char* name :
         {// Plugin and module folders of Qt, the web engine and the desktop's libraries.
          "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QML2_IMPORT_PATH", "QML_IMPORT_PATH",
          "QTWEBENGINEPROCESS_PATH", "QTWEBENGINE_RESOURCES_PATH", "QTWEBENGINE_CHROMIUM_FLAGS",
          "QTWEBENGINE_REMOTE_DEBUGGING", "QTWEBENGINE_DISABLE_SANDBOX", "QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE",
          // The desktop's name, by which Qt picks a platform theme (GTK's loads
          // the user's GTK modules), and the input method by name (ibus
          // connects to a bus address in a file of the user's).
          "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "XDG_SESSION_DESKTOP", "KDE_FULL_SESSION",
          "GNOME_DESKTOP_SESSION_ID", "QT_IM_MODULE", "XMODIFIERS",
          // Programs by name: the system's PATH is set instead.
          "PATH", "BROWSER", "DEFAULT_BROWSER",
          "QT_QPA_GENERIC_PLUGINS", "GTK_MODULES", "GTK_PATH", "GTK_IM_MODULE_FILE", "GIO_MODULE_DIR",
          "GIO_EXTRA_MODULES", "GSETTINGS_BACKEND", "LIBGL_DRIVERS_PATH", "__EGL_VENDOR_LIBRARY_DIRS",
          "VK_ICD_FILENAMES", "GST_PLUGIN_PATH", "OPENSSL_CONF", "OPENSSL_MODULES", "SSL_CERT_FILE",
          // The loader's (which secure execution ignores anyway) and glibc's.
          "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "GCONV_PATH", "LOCPATH", "NLSPATH",
          // The test host's mark and the test helpers' settings: not the application's.
          "XCTestConfigurationFilePath", "TARNEL_HELPER_SOCKET", "TARNEL_INJECTED_MARKER",
          // Near misses of kept names.
          "display", "DISPLAY ", "LC_", "XDG_", "QT_", "", "PATH2", "HOME="}) {
        EXPECT_FALSE(ApplicationStart::isApplicationEnvironmentVariable(name)) << name;
    }
    // A sanitizer build hands the sanitizers' options on to the sanitized
    // programs it starts (the stand-ins); a release build does not.
#if defined(__SANITIZE_ADDRESS__)
    const bool sanitized = true;
#else
    const bool sanitized = false;
#endif
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        EXPECT_EQ(ApplicationStart::isApplicationEnvironmentVariable(name), sanitized) << name;
    }
}

// A bus address is kept only when every entry of it is a local socket.
TEST(ApplicationEnvironment, ABusAddressIsKeptOnlyWhenEveryEntryIsALocalSocket) {
    const struct {
        const char* address;
        bool local;
    } cases[] = {
        {"unix:path=/run/user/1000/bus", true},
        {"unix:abstract=/tmp/dbus-Xa1b2c3", true},
        {"unix:path=/run/user/1000/bus,guid=0123456789abcdef0123456789abcdef", true},
        {"unix:guid=0123,path=/run/user/1000/at-spi/bus_0", true},
        {"unix:path=/run/user/1000/bus;unix:abstract=/tmp/dbus-x", true},
        {"unix:path=/run/user/100%30/bus", true},
        // Transports that start a program or connect elsewhere.
        {"unixexec:path=/home/alice/.local/bin/planted", false},
        {"unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=planted", false},
        {"tcp:host=127.0.0.1,port=4711", false},
        {"nonce-tcp:host=localhost,port=4711,noncefile=/tmp/n", false},
        {"autolaunch:", false},
        {"autolaunch:scope=*user", false},
        {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", false},
        {"systemd:", false},
        // Mixed lists: one foreign entry refuses them all.
        {"unix:path=/run/user/1000/bus;unixexec:path=/tmp/planted", false},
        {"tcp:host=localhost,port=1;unix:path=/run/user/1000/bus", false},
        // Unix entries that are not a client's plain socket, or not whole.
        {"unix:dir=/tmp", false},
        {"unix:tmpdir=/tmp", false},
        {"unix:runtime=yes", false},
        {"unix:path=/a,abstract=b", false},
        {"unix:path=/a,path=/b", false},
        {"unix:path=/a,guid=1,guid=2", false},
        {"unix:guid=0123", false},
        {"unix:path=/a,argv0=x", false},
        {"unix:path=", false},
        {"unix:path", false},
        {"unix:", false},
        {"unix", false},
        {"UNIX:path=/a", false},
        {"unix:PATH=/a", false},
        {" unix:path=/a", false},
        {"unix:path=/a;", false},
        {"unix:path=/a,", false},
        {";unix:path=/a", false},
        {"unix:path=/a;;unix:path=/b", false},
        {"", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(ApplicationStart::isLocalSocketBusAddress(test.address), test.local) << test.address;
    }
}

// What the application's environment becomes: the allow-list, the bus
// addresses checked (a session bus put in the runtime folder instead, so that
// libdbus never autolaunches one), the system's PATH.
TEST(ApplicationEnvironment, SettlingKeepsLocalBusesAndSetsTheSystemsPath) {
    const std::string uid = std::to_string(::getuid());
    const struct {
        const char* name;
        std::vector<std::string> given;
        std::vector<std::string> settled;  // sorted
    } cases[] = {
        {"a session's own",
         {"DISPLAY=:0", "PATH=/home/alice/bin:/usr/bin", "XDG_RUNTIME_DIR=/run/user/1000",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "AT_SPI_BUS_ADDRESS=unix:abstract=/tmp/a11y",
          "XDG_CURRENT_DESKTOP=GNOME", "DESKTOP_SESSION=gnome", "XDG_SESSION_DESKTOP=gnome", "QT_IM_MODULE=ibus"},
         {"AT_SPI_BUS_ADDRESS=unix:abstract=/tmp/a11y", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
          "DISPLAY=:0", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "XDG_RUNTIME_DIR=/run/user/1000"}},
        {"buses that start programs",
         {"XDG_RUNTIME_DIR=/run/user/1000", "DBUS_SESSION_BUS_ADDRESS=unixexec:path=/tmp/planted",
          "AT_SPI_BUS_ADDRESS=unix:path=/run/a11y;tcp:host=localhost,port=1"},
         {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
          "XDG_RUNTIME_DIR=/run/user/1000"}},
        {"no session bus, a runtime folder an address escapes",
         {"XDG_RUNTIME_DIR=/tmp/run time;x,y=z%"},
         {"DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/run%20time%3bx%2cy%3dz%25/bus",
          "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "XDG_RUNTIME_DIR=/tmp/run time;x,y=z%"}},
        {"no runtime folder",
         {"DBUS_SESSION_BUS_ADDRESS=autolaunch:", "XDG_RUNTIME_DIR=relative"},
         {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
          "XDG_RUNTIME_DIR=relative"}},
    };
    for (const auto& test : cases) {
        const ReplacedEnvironment replaced(test.given);
        ApplicationStart::settleApplicationEnvironment();
        std::vector<std::string> settled = ReplacedEnvironment::now();
        std::ranges::sort(settled);
        std::erase_if(settled, [](const std::string& entry) {
            return entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("LSAN_OPTIONS=") ||
                   entry.starts_with("UBSAN_OPTIONS=");
        });
        EXPECT_EQ(settled, test.settled) << test.name;
    }
}

}  // namespace
}  // namespace tarnel
