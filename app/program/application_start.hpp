#pragma once

#include <functional>
#include <string_view>

// What the application does to its own process before Qt or any other
// library starts: the environment its window keeps, and the order of the
// steps that protect it.
namespace tarnel::ApplicationStart {

// Whether the application keeps the environment variable `name`: what its
// window needs of the user's session (the display, the session bus and
// accessibility, scaling, the locale, the home and XDG folders), and nothing
// that names a folder or file a library loads code from (QT_PLUGIN_PATH,
// QT_QPA_PLATFORM_PLUGIN_PATH, QTWEBENGINE_*, GTK_MODULES, GTK_PATH,
// GIO_MODULE_DIR, LIBGL_DRIVERS_PATH, LD_*, OPENSSL_CONF, ...), that makes a
// library load a foreign toolkit or connect where the user chose (the
// desktop's name, which picks Qt's platform theme, QT_IM_MODULE), or that
// otherwise steers the libraries (QTWEBENGINE_CHROMIUM_FLAGS, QT_DEBUG_*).
// PATH is not kept: settleApplicationEnvironment sets the system's. A
// sanitizer build also keeps the sanitizers' options, which the sanitized
// programs it starts read.
[[nodiscard]] bool isApplicationEnvironmentVariable(std::string_view name);

// Whether a D-Bus address (DBUS_SESSION_BUS_ADDRESS, AT_SPI_BUS_ADDRESS)
// names only local sockets: every one of its ';'-separated entries is
// "unix:" with a path= or an abstract= and at most a guid= beside it. Other
// transports connect where the address says, and "unixexec:" (and the
// "autolaunch:" one) makes libdbus start a program.
[[nodiscard]] bool isLocalSocketBusAddress(std::string_view address);

// The application's environment: ProcessProtection::keepOnlyEnvironment
// with isApplicationEnvironmentVariable; then AT_SPI_BUS_ADDRESS is removed
// unless isLocalSocketBusAddress, DBUS_SESSION_BUS_ADDRESS made the runtime
// folder's bus ($XDG_RUNTIME_DIR/bus, else /run/user/UID/bus) unless
// isLocalSocketBusAddress (without one libdbus would autolaunch a bus whose
// address comes from the user), and PATH the system's folders
// ("/usr/sbin:/usr/bin:/sbin:/bin"), so that a program started by name
// (xdg-open) is root's. Throws SystemError when setenv fails.
void settleApplicationEnvironment();

// What the application does first in main, before Qt or any other library
// starts: ProcessProtection::denyDebuggerAttachment,
// settleApplicationEnvironment, then `beforeAdoptingTheGroup` (where the
// application forks the launcher that gives the group up for the programs
// it starts for its user), then ProcessProtection::adoptEffectiveGroup.
// Throws SystemError when the kernel refuses.
void protectApplicationStart(const std::function<void()>& beforeAdoptingTheGroup = {});

}  // namespace tarnel::ApplicationStart
