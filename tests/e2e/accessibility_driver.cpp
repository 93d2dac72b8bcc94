// tarnel-accessibility-driver BUS_ADDRESS
//
// Works a Qt program's window as an assistive technology does: over the
// accessibility bus (AT-SPI) at BUS_ADDRESS, by the names the window gives its
// controls, so that a test presses the real program's buttons without knowing
// where they are on the screen. A Qt program shows its widgets there once the
// desktop's accessibility service on its session bus says accessibility is on
// and names that bus (tarnel-accessibility-bus-test-program plays the
// service).
//
// Commands on standard input, one a line; one answer line each:
//   press PID NAME   presses (the first action of the Action interface, which
//                    for a Qt button is "Press", its click) the push button
//                    named NAME in the program whose process is PID:
//                    "pressed", or "missing" when it shows no such button
//   names PID        what the program shows: "names " and every object's role
//                    and name ("role:name"), separated by "|"
// It writes "ready" once it is on the bus, and ends when its input ends.

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kCallMilliseconds = 10000;
const QString kRoot = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");

// One object of a program's accessible tree: the connection that serves it
// and its path.
struct Node {
    QString service;
    QString path;
};

class Driver {
public:
    explicit Driver(QDBusConnection connection) : connection_(std::move(connection)) {}

    // What one command answers.
    std::string run(const std::string& line) {
        const std::size_t first = line.find(' ');
        const std::string verb = line.substr(0, first);
        if (first == std::string::npos) return "error: no process";
        const std::size_t second = line.find(' ', first + 1);
        const std::string pid = line.substr(first + 1, second == std::string::npos ? second : second - first - 1);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "error: no process";
        const auto roots = rootsOf(static_cast<uint>(std::stoul(pid)));
        if (roots.empty()) return "error: the process shows nothing on the bus";
        if (verb == "names") {
            std::string names = "names";
            for (const Node& root : roots) {
                visit(root, [&](const Node& node) {
                    names += " " + roleName(node) + ":" + name(node) + " |";
                    return false;
                });
            }
            return names;
        }
        if (verb == "press" && second != std::string::npos) {
            const std::string wanted = line.substr(second + 1);
            for (const Node& root : roots) {
                std::optional<Node> found;
                visit(root, [&](const Node& node) {
                    if (name(node) == wanted && roleName(node) == "push button") found = node;
                    return found.has_value();
                });
                if (!found) continue;
                const QDBusMessage reply = call(*found, QStringLiteral("org.a11y.atspi.Action"),
                                                QStringLiteral("DoAction"), {0});
                if (reply.type() != QDBusMessage::ReplyMessage) return "error: " + reply.errorMessage().toStdString();
                return "pressed";
            }
            return "missing";
        }
        return "error: unknown command";
    }

private:
    QDBusMessage call(const Node& node, const QString& interface, const QString& member,
                      const QList<QVariant>& arguments = {}) const {
        QDBusMessage message = QDBusMessage::createMethodCall(node.service, node.path, interface, member);
        message.setArguments(arguments);
        return connection_.call(message, QDBus::Block, kCallMilliseconds);
    }

    std::string name(const Node& node) const {
        const QDBusMessage reply = call(node, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                        {kAccessible, QStringLiteral("Name")});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return "";
        return reply.arguments().at(0).value<QDBusVariant>().variant().toString().toStdString();
    }

    std::string roleName(const Node& node) const {
        const QDBusMessage reply = call(node, kAccessible, QStringLiteral("GetRoleName"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return "";
        return reply.arguments().at(0).toString().toStdString();
    }

    std::vector<Node> children(const Node& node) const {
        const QDBusMessage reply = call(node, kAccessible, QStringLiteral("GetChildren"));
        std::vector<Node> found;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return found;
        const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString service;
            QDBusObjectPath path;
            list.beginStructure();
            list >> service >> path;
            list.endStructure();
            found.push_back({service, path.path()});
        }
        list.endArray();
        return found;
    }

    // Depth first from `root` until `stop` says so; whether it did.
    bool visit(const Node& root, const std::function<bool(const Node&)>& stop) const {
        std::set<QString> seen;
        std::vector<Node> pending{root};
        while (!pending.empty()) {
            const Node node = pending.back();
            pending.pop_back();
            if (!seen.insert(node.service + node.path).second) continue;
            if (node.path != kRoot && stop(node)) return true;
            const std::vector<Node> below = children(node);
            pending.insert(pending.end(), below.rbegin(), below.rend());
        }
        return false;
    }

    // The accessible roots that the connections of process `pid` serve.
    std::vector<Node> rootsOf(uint pid) const {
        std::vector<Node> roots;
        const QStringList names = connection_.interface()->registeredServiceNames().value();
        for (const QString& service : names) {
            if (!service.startsWith(QLatin1Char(':'))) continue;
            if (connection_.interface()->servicePid(service).value() != pid) continue;
            const Node root{service, kRoot};
            const QDBusMessage reply = call(root, kAccessible, QStringLiteral("GetChildren"));
            if (reply.type() == QDBusMessage::ReplyMessage) roots.push_back(root);
        }
        return roots;
    }

    QDBusConnection connection_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: tarnel-accessibility-driver BUS_ADDRESS\n";
        return 2;
    }
    const QString address = QString::fromLocal8Bit(argv[1]);
    QDBusConnection connection = QDBusConnection::connectToBus(address, QStringLiteral("driver"));
    if (!connection.isConnected()) {
        std::cerr << "tarnel-accessibility-driver: cannot connect to " << argv[1] << ": "
                  << connection.lastError().message().toStdString() << "\n";
        return 1;
    }
    Driver driver(connection);
    std::cout << "ready" << std::endl;

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            std::cout << driver.run(line) << std::endl;
        }
    });
    return QCoreApplication::exec();
}
