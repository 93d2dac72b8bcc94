#include "app/program/loaded_code_guard.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "app/program/application_start.hpp"

// libdbus's types, opaque here: the program only passes them on.
extern "C" {
struct DBusConnection;
struct DBusError;
}

namespace tarnel::LoadedCodeGuard {

namespace {

using OpenConnection = DBusConnection* (*)(const char* address, DBusError* error);
using SetErrorConst = void (*)(DBusError* error, const char* name, const char* message);

constexpr const char* kBadAddress = "org.freedesktop.DBus.Error.BadAddress";

// libdbus's own function `name`: the next definition after this program's.
template <typename Function>
Function libdbusFunction(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

void refuse(DBusError* error, const char* message) {
    static const auto setError = libdbusFunction<SetErrorConst>("dbus_set_error_const");
    if (setError != nullptr) setError(error, kBadAddress, message);
}

// libdbus's `open` of `address` when the address is made of local sockets
// alone; otherwise nothing is parsed, connected or started, and the caller's
// error says why.
DBusConnection* openLocalSocketsOnly(OpenConnection open, const char* address, DBusError* error) {
    if (address == nullptr || !ApplicationStart::isLocalSocketBusAddress(address)) {
        std::cerr << "Tarnel Direct: a D-Bus address other than a local socket was refused; nothing was "
                     "connected or started.\n";
        refuse(error, "Only a D-Bus address of local sockets is accepted.");
        return nullptr;
    }
    if (open == nullptr) {
        refuse(error, "libdbus's connection function is missing.");
        return nullptr;
    }
    return open(address, error);
}

}  // namespace

bool isWindowPlatform(std::string_view platform) {
    constexpr auto platforms = std::to_array<std::string_view>({"offscreen", "wayland", "xcb"});
    return std::ranges::find(platforms, platform) != platforms.end();
}

}  // namespace tarnel::LoadedCodeGuard

// The process's libdbus callers bind to these, exported by the program
// (app/program/CMakeLists.txt), ahead of libdbus's own.
extern "C" {

[[gnu::visibility("default")]] DBusConnection* dbus_connection_open(const char* address, DBusError* error) {
    static const auto open = tarnel::LoadedCodeGuard::libdbusFunction<tarnel::LoadedCodeGuard::OpenConnection>(
        "dbus_connection_open");
    return tarnel::LoadedCodeGuard::openLocalSocketsOnly(open, address, error);
}

[[gnu::visibility("default")]] DBusConnection* dbus_connection_open_private(const char* address, DBusError* error) {
    static const auto open = tarnel::LoadedCodeGuard::libdbusFunction<tarnel::LoadedCodeGuard::OpenConnection>(
        "dbus_connection_open_private");
    return tarnel::LoadedCodeGuard::openLocalSocketsOnly(open, address, error);
}

}  // extern "C"

namespace tarnel::LoadedCodeGuard {

bool busAddressCheckInEffect() {
    return ::dlsym(RTLD_DEFAULT, "dbus_connection_open") == reinterpret_cast<void*>(&dbus_connection_open) &&
           ::dlsym(RTLD_DEFAULT, "dbus_connection_open_private") ==
               reinterpret_cast<void*>(&dbus_connection_open_private);
}

void protectProcess() {
    if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform != nullptr && !isWindowPlatform(platform)) {
        ::unsetenv("QT_QPA_PLATFORM");
    }
    if (!busAddressCheckInEffect()) {
        throw std::runtime_error("the program's check of D-Bus addresses is not the one its libraries call");
    }
}

}  // namespace tarnel::LoadedCodeGuard
