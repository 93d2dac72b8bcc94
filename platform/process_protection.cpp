#include "platform/process_protection.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/base/error.hpp"

extern char** environ;

namespace tarnel::ProcessProtection {

namespace {

// Sorted, for the binary search.
constexpr auto kApplicationEnvironment = std::to_array<std::string_view>({
    "AT_SPI_BUS_ADDRESS",                // accessibility's bus, when the session names it
    "DBUS_SESSION_BUS_ADDRESS",          // the session bus: accessibility, input methods, the desktop's links
    "DESKTOP_SESSION",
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
    "PATH",                              // the programs that open links (xdg-open), not libraries
    "QT_ACCESSIBILITY",
    "QT_ENABLE_HIGHDPI_SCALING",
    "QT_FONT_DPI",
    "QT_IM_MODULE",                      // an input method by name, from Qt's own plugin folder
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
    "XDG_CONFIG_DIRS",
    "XDG_CONFIG_HOME",
    "XDG_CURRENT_DESKTOP",
    "XDG_DATA_DIRS",
    "XDG_DATA_HOME",
    "XDG_RUNTIME_DIR",
    "XDG_SESSION_DESKTOP",
    "XDG_SESSION_TYPE",
    "XDG_STATE_HOME",
    "XMODIFIERS",                        // the X input method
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

constexpr auto kSanitizerEnvironment = std::to_array<std::string_view>({"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"});

}  // namespace

void denyDebuggerAttachment() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throw SystemError("prctl PR_SET_DUMPABLE", errno);
}

bool isApplicationEnvironmentVariable(std::string_view name) {
    if (std::ranges::binary_search(kApplicationEnvironment, name)) return true;
    return kSanitizerBuild && std::ranges::find(kSanitizerEnvironment, name) != kSanitizerEnvironment.end();
}

std::vector<std::string> keepOnlyEnvironment(const std::function<bool(std::string_view name)>& keep) {
    // In place, as unsetenv takes an entry out: every entry of a name, and
    // an entry without "=" that unsetenv could not name.
    std::vector<std::string> removed;
    if (environ == nullptr) return removed;
    char** kept = environ;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos && equals > 0 && keep(text.substr(0, equals))) {
            *kept++ = *entry;
        } else {
            removed.emplace_back(text.substr(0, equals));
        }
    }
    *kept = nullptr;
    return removed;
}

void adoptEffectiveGroup() {
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    if (::getresgid(&real, &effective, &saved) != 0) throw SystemError("getresgid", errno);
    if (real == effective && saved == effective) return;
    if (::setresgid(effective, effective, effective) != 0) throw SystemError("setresgid", errno);
}

void protectApplicationStart() {
    denyDebuggerAttachment();
    keepOnlyEnvironment(&isApplicationEnvironmentVariable);
    adoptEffectiveGroup();
}

}  // namespace tarnel::ProcessProtection
