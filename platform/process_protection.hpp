#pragma once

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

// Removes from this process's environment every variable that `keep` does
// not accept (an entry without "=" too); returns the removed names in the
// order the environment held them. Call it before any other thread runs.
std::vector<std::string> keepOnlyEnvironment(const std::function<bool(std::string_view name)>& keep);

// A set-group-ID program: makes the real and saved group the effective one
// (setresgid), so that the libraries that refuse the environment of a
// process whose ids differ (libdbus ignores DBUS_SESSION_BUS_ADDRESS there,
// and so loses the session bus and accessibility) take this one as an
// ordinary process, and the programs it starts run in the group without its
// secure execution (the kernel marks an exec secure only when the ids
// differ). The proof the program carries stays: the kernel's mark of its own
// exec (AT_SECURE) and the group as effective and saved group. Call it only
// once the environment is settled: from here on those libraries trust it.
// Does nothing in a program whose groups are one already. Throws SystemError
// when the kernel refuses.
void adoptEffectiveGroup();

}  // namespace tarnel::ProcessProtection
