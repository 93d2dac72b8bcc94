#pragma once

#include <string_view>

// What keeps code that a file of the user's names (or the user's X server or
// session bus) out of the application's process once the environment is
// settled, where a library would otherwise load or start it
// (docs/decisions.md, "What the proven process loads").
//
// Every connection the process makes through libdbus passes through this
// program's own dbus_connection_open and dbus_connection_open_private, which
// the program exports so that libdbus's callers (Qt's D-Bus module) bind to
// them: an address that is not made of local sockets alone
// (ApplicationStart::isLocalSocketBusAddress) is refused there, with
// org.freedesktop.DBus.Error.BadAddress, before libdbus reads it. Such an
// address reaches the process from places the user controls: the X root
// window's AT_SPI_BUS property and the answer of org.a11y.Bus on the session
// bus name the accessibility bus, and libdbus starts the program that a
// "unixexec:" address names, which would hold the application's group.
namespace tarnel::LoadedCodeGuard {

// The Qt platforms the window runs on: the X server's, Wayland's, and no
// display at all (offscreen). Qt's other platforms draw with OpenGL in the
// process (eglfs, minimalegl), serve the window on the network (vnc) or
// drive devices (linuxfb, vkkhrdisplay).
[[nodiscard]] bool isWindowPlatform(std::string_view platform);

// Whether this program's bus connection checks are the ones the process's
// libdbus callers reach (the program exports them; a build that lost the
// export would leave libdbus's own in place).
[[nodiscard]] bool busAddressCheckInEffect();

// Call first in main, after ApplicationStart::protectApplicationStart and
// before Qt starts: removes QT_QPA_PLATFORM unless isWindowPlatform (Qt then
// takes its default platform), and throws std::runtime_error when
// busAddressCheckInEffect is false.
void protectProcess();

}  // namespace tarnel::LoadedCodeGuard
