#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What a program of the system does to itself so that other code cannot be
// slipped into it while it runs.
namespace tarnel::ProcessProtection {

// Marks this process as not dumpable (prctl PR_SET_DUMPABLE 0): from then on
// only root can attach to it with a debugger (ptrace), read or write its
// memory, read its /proc entries such as environ, or get a core dump of it;
// a process of the same user no longer can. The application and the client
// that plays it in tests call it first thing in main, so that no process of
// the user attaches to the admitted application later and runs code in it.
// Throws SystemError when the kernel refuses.
void denyDebuggerAttachment();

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

// Removes from this process's environment every variable that `keep` does
// not accept (an entry without "=" too); returns the removed names in the
// order the environment held them. Call it before any other thread runs.
std::vector<std::string> keepOnlyEnvironment(const std::function<bool(std::string_view name)>& keep);

// The application's environment: keepOnlyEnvironment with
// isApplicationEnvironmentVariable; then AT_SPI_BUS_ADDRESS is removed
// unless isLocalSocketBusAddress, DBUS_SESSION_BUS_ADDRESS made the runtime
// folder's bus ($XDG_RUNTIME_DIR/bus, else /run/user/UID/bus) unless
// isLocalSocketBusAddress (without one libdbus would autolaunch a bus whose
// address comes from the user), and PATH the system's folders
// ("/usr/sbin:/usr/bin:/sbin:/bin"), so that a program started by name
// (xdg-open) is root's. Throws SystemError when setenv fails.
void settleApplicationEnvironment();

// A set-group-ID program: makes the real and saved group the effective one
// (setresgid), so that the libraries that refuse the environment of a
// process whose ids differ (libdbus ignores DBUS_SESSION_BUS_ADDRESS there,
// and so loses the session bus and accessibility) take this one as an
// ordinary process, and the programs it starts run in the group without its
// secure execution (the kernel marks an exec secure only when the ids
// differ). The proof the program carries stays: the kernel's mark of its own
// exec (AT_SECURE) and the group as effective and saved group. Call it only
// after settleApplicationEnvironment: from here on those libraries trust the
// environment. Does nothing in a program whose groups are one already.
// Throws SystemError when the kernel refuses.
void adoptEffectiveGroup();

// Gives up root for `user`, as a program that plays the application run by
// a user: the group a set-group-ID exec gave it (AT_SECURE) becomes its real,
// effective and saved group, as the application keeps it; root that no such
// exec gave a group takes `group` instead. A process that is not root keeps
// its effective group as all three and becomes `user` only if it is that
// user already. False when the kernel refuses a step.
[[nodiscard]] bool dropRootKeepingExecGroup(uid_t user, gid_t group);

// What the application does first in main, before Qt or any other library
// starts: denyDebuggerAttachment, settleApplicationEnvironment, then
// `beforeAdoptingTheGroup` (where the application forks the launcher that
// gives the group up for the programs it starts for its user), then
// adoptEffectiveGroup. Throws SystemError when the kernel refuses.
void protectApplicationStart(const std::function<void()>& beforeAdoptingTheGroup = {});

}  // namespace tarnel::ProcessProtection
