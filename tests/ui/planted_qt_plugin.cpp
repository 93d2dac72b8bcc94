// A library that a user plants for the application to load: Qt would load
// it as the platform plugin of the window ("offscreen" or "xcb") from the
// "platforms" folder of a folder that QT_PLUGIN_PATH names, ahead of its own,
// and the dynamic loader from LD_PRELOAD. Once
// loaded it creates "<its own file>.loaded" beside itself, the sign that the
// process ran its code; it is no platform, so Qt that loads it gets no
// window from it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QObject>

#include <string>

namespace {

__attribute__((constructor)) void markLoaded() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&markLoaded), &info) == 0 || info.dli_fname == nullptr) return;
    const std::string marker = std::string(info.dli_fname) + ".loaded";
    const int file = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file >= 0) ::close(file);
}

}  // namespace

class PlantedPlatformPlugin final : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE
                      "planted_qt_plugin.json")
};

#include "planted_qt_plugin.moc"
