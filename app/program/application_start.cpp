#include "app/program/application_start.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/error.hpp"
#include "platform/process_protection.hpp"

namespace tarnel::ApplicationStart {

namespace {

// Sorted, for the binary search. Left out, beside every variable that names
// a folder or file code is loaded from: XDG_CURRENT_DESKTOP, DESKTOP_SESSION
// and XDG_SESSION_DESKTOP (Qt picks a desktop's platform theme by them, and
// the GTK one loads GTK, which loads every module the user's gtk-modules
// setting names); QT_IM_MODULE (its "ibus" connects to the bus address in a
// file of the user's, and libdbus starts the program a "unixexec:" address
// names); XMODIFIERS (read by no library of the window, only by GTK's input
// modules).
constexpr auto kApplicationEnvironment = std::to_array<std::string_view>({
    "AT_SPI_BUS_ADDRESS",                // accessibility's bus, when the session names it (local sockets only)
    "DBUS_SESSION_BUS_ADDRESS",          // the session bus: accessibility and the desktop's links (local sockets only)
    "DESKTOP_STARTUP_ID",                // the desktop's launch feedback and the window's activation
    "DISPLAY",
    "HOME",
    "LANG",
    "LANGUAGE",
    "LC_ADDRESS",
    "LC_ALL",
    "LC_COLLATE",
    "LC_CTYPE",
    "LC_IDENTIFICATION",
    "LC_MEASUREMENT",
    "LC_MESSAGES",
    "LC_MONETARY",
    "LC_NAME",
    "LC_NUMERIC",
    "LC_PAPER",
    "LC_TELEPHONE",
    "LC_TIME",
    "LOGNAME",
    "NO_AT_BRIDGE",                      // accessibility off
    "QT_ACCESSIBILITY",
    "QT_ENABLE_HIGHDPI_SCALING",
    "QT_FONT_DPI",
    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
    "QT_QPA_PLATFORM",                   // the platform by name, from Qt's own plugin folder
    "QT_SCALE_FACTOR",
    "QT_SCALE_FACTOR_ROUNDING_POLICY",
    "QT_SCREEN_SCALE_FACTORS",
    "TZ",
    "USER",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "XDG_ACTIVATION_TOKEN",              // the same on Wayland
    "XDG_CACHE_HOME",
    "XDG_CONFIG_DIRS",                   // settings and data the libraries read, no code
    "XDG_CONFIG_HOME",
    "XDG_DATA_DIRS",
    "XDG_DATA_HOME",
    "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE",                  // x11 or wayland: a platform of Qt's own plugin folder
    "XDG_STATE_HOME",
});
static_assert(std::ranges::is_sorted(kApplicationEnvironment));

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif
#else
constexpr bool kSanitizerBuild = false;
#endif

// The programs the application starts by name (xdg-open, which opens links,
// and what it runs) come from the system's own folders, which only root
// writes; /usr/local is left out, as programs there come from no package.
constexpr std::string_view kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

constexpr auto kSanitizerEnvironment = std::to_array<std::string_view>({"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"});

// The parts of `text` between the `separator`s, empty ones too.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The session bus in the user's runtime folder ($XDG_RUNTIME_DIR/bus, else
// /run/user/UID/bus), the one libdbus tries first without an address, as a
// D-Bus address: every byte but the few an address may hold as they are is
// escaped as %XX.
std::string runtimeFolderBusAddress() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string socket = (runtime != nullptr && runtime[0] == '/' ? std::string(runtime)
                                                                        : "/run/user/" + std::to_string(::getuid())) +
                               "/bus";
    std::string address = "unix:path=";
    for (const char c : socket) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-_/.\\*").find(c) != std::string_view::npos) {
            address += c;
        } else {
            constexpr std::string_view hex = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(c);
            address += {'%', hex[byte >> 4], hex[byte & 0xf]};
        }
    }
    return address;
}

void setVariable(const char* name, const std::string& value) {
    if (::setenv(name, value.c_str(), 1) != 0) throw SystemError(std::string("setenv ") + name, errno);
}

}  // namespace

bool isApplicationEnvironmentVariable(std::string_view name) {
    if (std::ranges::binary_search(kApplicationEnvironment, name)) return true;
    return kSanitizerBuild && std::ranges::find(kSanitizerEnvironment, name) != kSanitizerEnvironment.end();
}

bool isLocalSocketBusAddress(std::string_view address) {
    // Every entry "unix:" with one key=value pair of path or abstract and at
    // most one guid; an empty entry or pair (a ';' or ',' at the end) is none.
    for (const std::string_view entry : split(address, ';')) {
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos || entry.substr(0, colon) != "unix") return false;
        bool socket = false;
        bool guid = false;
        for (const std::string_view pair : split(entry.substr(colon + 1), ',')) {
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos || equals + 1 == pair.size()) return false;
            const std::string_view key = pair.substr(0, equals);
            if (key != "path" && key != "abstract" && key != "guid") return false;
            bool& seen = key == "guid" ? guid : socket;
            if (seen) return false;
            seen = true;
        }
        if (!socket) return false;
    }
    return true;
}

void settleApplicationEnvironment() {
    ProcessProtection::keepOnlyEnvironment(&isApplicationEnvironmentVariable);
    if (const char* accessibility = std::getenv("AT_SPI_BUS_ADDRESS");
        accessibility != nullptr && !isLocalSocketBusAddress(accessibility)) {
        if (::unsetenv("AT_SPI_BUS_ADDRESS") != 0) throw SystemError("unsetenv AT_SPI_BUS_ADDRESS", errno);
    }
    // Without a variable libdbus would "autolaunch" (dbus-launch, which
    // takes an address the user's X server or a file of the user's hands it).
    if (const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        session == nullptr || !isLocalSocketBusAddress(session)) {
        setVariable("DBUS_SESSION_BUS_ADDRESS", runtimeFolderBusAddress());
    }
    setVariable("PATH", std::string(kSystemPath));
}

void protectApplicationStart(const std::function<void()>& beforeAdoptingTheGroup) {
    ProcessProtection::denyDebuggerAttachment();
    settleApplicationEnvironment();
    if (beforeAdoptingTheGroup) beforeAdoptingTheGroup();
    ProcessProtection::adoptEffectiveGroup();
}

}  // namespace tarnel::ApplicationStart
