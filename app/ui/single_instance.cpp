#include "app/ui/single_instance.hpp"

#include <QByteArray>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/tunnel/tunnel_runtime_files.hpp"
#include "common/base/error.hpp"
#include "common/base/files.hpp"
#include "common/base/unique_fd.hpp"
#include "platform/user_directories.hpp"

namespace tarnel {

namespace {

constexpr char kAccepted = 'A';
constexpr char kRefused = 'R';
// Between two tries while the running instance is still starting.
constexpr auto kRetryInterval = std::chrono::milliseconds(20);
// Before accepting again when a connection could not be accepted.
constexpr int kAcceptPauseMilliseconds = 50;
// The process's last descriptors, which connections never keep: they are
// left to the rest of the application.
constexpr rlim_t kDescriptorHeadroom = 4;

void appendLength(std::string& out, std::size_t length) {
    for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((length >> shift) & 0xff));
}

std::size_t readLength(std::string_view bytes) {
    std::size_t length = 0;
    for (std::size_t index = 0; index < 4; ++index) {
        length = (length << 8) | static_cast<unsigned char>(bytes[index]);
    }
    return length;
}

QString nativePath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Whether a descriptor is among the process's last kDescriptorHeadroom ones
// (descriptors are handed out lowest first, so the higher ones are taken
// only when the lower ones are).
bool inHeadroom(int fd) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    return static_cast<rlim_t>(fd) + kDescriptorHeadroom >= limit.rlim_cur;
}

// $XDG_RUNTIME_DIR when only this user may write it.
std::optional<std::filesystem::path> privateRuntimeDirectory(const EnvironmentReader& environment) {
    const auto value = environment("XDG_RUNTIME_DIR");
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    struct stat status {};
    if (::lstat(value->c_str(), &status) != 0) return std::nullopt;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace

std::filesystem::path SingleInstance::defaultDirectory(const EnvironmentReader& environment) {
    if (auto runtime = privateRuntimeDirectory(environment)) return *runtime;
    const auto dataHome = UserDirectories::applicationSupport(environment("XDG_DATA_HOME"), environment("HOME"));
    if (!dataHome) throw SystemError("find the user's data directory", ENOENT);
    // The application's folder is judged as the runtime files judge it, then its "instance".
    const std::filesystem::path folder = *dataHome / TunnelRuntimeFiles::kDirectoryName;
    files::ensurePrivateDirectory(folder);
    const std::filesystem::path directory = folder / "instance";
    files::ensurePrivateDirectory(directory);
    return directory;
}

SingleInstance::SingleInstance(std::filesystem::path directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {}

SingleInstance::~SingleInstance() {
    if (listener_ >= 0) {
        ::close(listener_);
        // The lock is still held: the socket file is this instance's, unless
        // something else has been put at its path since.
        struct stat status {};
        if (::lstat(socketPath().c_str(), &status) == 0 && status.st_dev == socketDevice_ &&
            status.st_ino == socketInode_) {
            ::unlink(socketPath().c_str());
        }
    }
    if (reserve_ >= 0) ::close(reserve_);
    if (lock_ >= 0) ::close(lock_);
}

std::optional<std::string> SingleInstance::encode(const std::vector<std::string>& urls) {
    std::string body;
    for (const std::string& url : urls) {
        if (url.size() > kMessageLimit) return std::nullopt;
        appendLength(body, url.size());
        body += url;
        if (body.size() > kMessageLimit) return std::nullopt;
    }
    std::string message;
    appendLength(message, body.size());
    return message + body;
}

std::optional<std::vector<std::string>> SingleInstance::decode(std::string_view body) {
    std::vector<std::string> urls;
    while (!body.empty()) {
        if (body.size() < 4) return std::nullopt;
        const std::size_t length = readLength(body);
        body.remove_prefix(4);
        if (length > body.size()) return std::nullopt;
        urls.emplace_back(body.substr(0, length));
        body.remove_prefix(length);
    }
    return urls;
}

SingleInstance::Outcome SingleInstance::start(const std::vector<std::string>& urls,
                                              std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    const auto message = encode(urls);
    while (true) {
        switch (tryLock()) {
            case Lock::held: return listen() ? Outcome::instance : Outcome::failed;
            case Lock::failed: return Outcome::failed;
            case Lock::busy: break;
        }
        if (!message) return Outcome::refused;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return Outcome::unreachable;
        if (const auto delivered = deliver(*message, left)) return *delivered;
        std::this_thread::sleep_for(kRetryInterval);
    }
}

SingleInstance::Lock SingleInstance::tryLock() {
    if (lock_ < 0) {
        lock_ = ::open((directory_ / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_ < 0) return Lock::failed;
    }
    if (::flock(lock_, LOCK_EX | LOCK_NB) == 0) return Lock::held;
    return errno == EWOULDBLOCK ? Lock::busy : Lock::failed;
}

// Holding the lock: a socket file still there is a dead instance's.
bool SingleInstance::listen() {
    const std::string path = socketPath().string();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Linux makes the socket file with the socket's own mode (less the
    // umask): the user's only from the moment it exists.
    if (!listener || ::fchmod(listener.get(), 0600) != 0 ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
        ::unlink(path.c_str());
        return false;
    }
    socketDevice_ = status.st_dev;
    socketInode_ = status.st_ino;
    listener_ = listener.release();
    reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    acceptor_ = new QSocketNotifier(listener_, QSocketNotifier::Read, this);
    connect(acceptor_, &QSocketNotifier::activated, this, [this] { acceptPending(); });
    return true;
}

// Takes every connection waiting. No failure is a reason to stop listening.
void SingleInstance::acceptPending() {
    while (true) {
        UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Out of descriptors (which accept reports before it looks at the
            // queue): the reserve makes room to take a waiting connection and
            // close it at once (its start tries again), so the queue drains
            // and the notifier does not fire for it again and again.
            if (errno == EMFILE || errno == ENFILE) {
                const Drop drop = dropWithReserve();
                if (drop == Drop::dropped) continue;
                if (drop == Drop::nothingWaiting) return;
            }
            // Else (out of memory, no reserve): the connection stays queued;
            // accept again after a pause rather than spin.
            acceptor_->setEnabled(false);
            QTimer::singleShot(kAcceptPauseMilliseconds, this, [this] {
                acceptor_->setEnabled(true);
                acceptPending();
            });
            return;
        }
        // Beyond the limit, in the last descriptors, or not this user's (the
        // socket's mode already keeps others out): closed at once.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (connections_ >= kConnectionLimit || inHeadroom(connection.get()) ||
            ::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
            continue;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(connection.get(), QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            delete socket;
            continue;
        }
        static_cast<void>(connection.release());
        ++connections_;
        connect(socket, &QObject::destroyed, this, [this] { --connections_; });
        serve(socket);
    }
}

// Gives up the reserve descriptor for one accept, closes what it accepted,
// and takes the reserve again.
SingleInstance::Drop SingleInstance::dropWithReserve() {
    if (reserve_ < 0) return Drop::unavailable;
    ::close(reserve_);
    Drop drop = Drop::dropped;
    {
        const UniqueFd dropped(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        if (!dropped) drop = errno == EAGAIN || errno == EWOULDBLOCK ? Drop::nothingWaiting : Drop::unavailable;
    }
    reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return drop;
}

// Hands the message to the running instance; none when it cannot be reached
// (it may be starting, or gone).
std::optional<SingleInstance::Outcome> SingleInstance::deliver(const std::string& message,
                                                               std::chrono::milliseconds timeout) {
    QLocalSocket socket;
    socket.connectToServer(nativePath(socketPath()));
    const int milliseconds = static_cast<int>(std::min(timeout.count(), kConnectionTime.count()));
    if (!socket.waitForConnected(milliseconds)) return std::nullopt;
    socket.write(message.data(), static_cast<qint64>(message.size()));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(milliseconds)) return std::nullopt;
    }
    if (!socket.waitForReadyRead(milliseconds)) return std::nullopt;
    char answer = 0;
    if (socket.read(&answer, 1) != 1) return std::nullopt;
    return answer == kAccepted ? Outcome::delivered : Outcome::refused;
}

void SingleInstance::serve(QLocalSocket* connection) {
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    auto* expiry = new QTimer(connection);
    expiry->setSingleShot(true);
    connect(expiry, &QTimer::timeout, connection, [connection] { connection->abort(); });
    expiry->start(connectionTime_);

    // One message per connection; what comes after the answer is ignored.
    struct Pending {
        std::string bytes;
        bool answered = false;
    };
    auto pending = std::make_shared<Pending>();
    connect(connection, &QLocalSocket::readyRead, this, [this, connection, pending] {
        const QByteArray bytes = connection->readAll();
        if (pending->answered) return;
        pending->bytes.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        const auto answer = [connection, pending](char reply) {
            pending->answered = true;
            pending->bytes.clear();
            connection->write(&reply, 1);
            connection->flush();
            connection->disconnectFromServer();
        };
        if (pending->bytes.size() < 4) return;
        const std::size_t length = readLength(pending->bytes);
        if (length > kMessageLimit || pending->bytes.size() > 4 + length) {
            answer(kRefused);
            return;
        }
        if (pending->bytes.size() < 4 + length) return;
        auto urls = decode(std::string_view(pending->bytes).substr(4));
        if (!urls) {
            answer(kRefused);
            return;
        }
        answer(kAccepted);
        if (urls->empty()) {
            emit activationRequested();
        } else {
            emit urlsReceived(*urls);
        }
    });
}

}  // namespace tarnel
