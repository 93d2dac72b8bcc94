// The accessibility bus's launcher as a user's program may play it on the
// session bus (DBUS_SESSION_BUS_ADDRESS): it owns org.a11y.Bus, says that
// accessibility is on (org.a11y.Status's IsEnabled and ScreenReaderEnabled)
// and answers GetAddress with ADDRESS. It prints "ready" once it owns the
// name, and runs until it is ended.
//
//   tarnel-accessibility-bus-test-program ADDRESS

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <iostream>
#include <utility>

namespace {

class AccessibilityBus : public QDBusVirtualObject {
public:
    explicit AccessibilityBus(QString address) : address_(std::move(address)) {}

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() == QLatin1String("org.a11y.Bus") && message.member() == QLatin1String("GetAddress")) {
            return connection.send(message.createReply(address_));
        }
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            message.member() == QLatin1String("Get")) {
            return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
        }
        return false;
    }

    QString introspect(const QString&) const override { return {}; }

private:
    QString address_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: tarnel-accessibility-bus-test-program ADDRESS\n";
        return 2;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    AccessibilityBus object(QString::fromLocal8Bit(argv[1]));
    if (!bus.registerVirtualObject(QStringLiteral("/org/a11y/bus"), &object) ||
        !bus.registerService(QStringLiteral("org.a11y.Bus"))) {
        std::cerr << "tarnel-accessibility-bus-test-program: the session bus refused org.a11y.Bus\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    return QCoreApplication::exec();
}
