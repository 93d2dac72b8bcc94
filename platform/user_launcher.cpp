#include "platform/user_launcher.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/ascii.hpp"
#include "common/base/error.hpp"
#include "common/base/url.hpp"

extern char** environ;

namespace tarnel {

namespace {

// The requests, and the answers' first bytes.
constexpr char kStartPortal = 'P';
constexpr char kOpenURL = 'U';
constexpr char kStarted = 'S';
constexpr char kFailed = 'F';
constexpr char kRefused = 'R';

// The descriptors of a child as it execs: the portal's channel.
constexpr int kPortalChannel = 3;

// How long the application waits for an answer; the launcher answers once
// its fork returned.
constexpr int kAnswerMilliseconds = 5000;

// Room for one request: its kind and the longest URL; a longer one arrives
// cut (MSG_TRUNC) and is refused.
constexpr std::size_t kRequestLimit = 1 + UserLauncher::kURLLimit;
// Room for more descriptors than a request may carry, so that extra ones are
// received (and closed) rather than lost in a cut control message.
constexpr std::size_t kDescriptorRoom = 8;

int threadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    }
    return -1;
}

// Sends `bytes` as one datagram, with `descriptor` when it is not -1.
bool sendDatagram(int channel, std::string_view bytes, int descriptor) {
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    }
    return ::sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Every descriptor a received message carries, each to be closed unless
// kept.
std::vector<UniqueFd> receivedDescriptors(msghdr& message) {
    std::vector<UniqueFd> descriptors;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t index = 0; index < count; ++index) {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(header) + index * sizeof(int), sizeof(int));
            descriptors.emplace_back(descriptor);
        }
    }
    return descriptors;
}

bool sendAnswer(int channel, char answer, int descriptor = -1) {
    return sendDatagram(channel, std::string_view(&answer, 1), descriptor);
}

// In a child between fork and exec: the signals as an exec'd program expects
// them (nothing blocked, nothing ignored that the launcher ignores).
void resetSignals() {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
}

bool isSequencedPacketSocket(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

// The launcher's requests, until the application's end closes.
class Launcher {
public:
    Launcher(int channel, int portal, std::string opener)
        : channel_(channel), portal_(portal), opener_(std::move(opener)) {}

    [[noreturn]] void serve() {
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &child, nullptr);
        const UniqueFd ended(::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK));
        std::vector<char> buffer(kRequestLimit + 1);
        for (;;) {
            std::array<pollfd, 2> waits{{{channel_, POLLIN, 0}, {ended.get(), POLLIN, 0}}};
            if (::poll(waits.data(), ended ? 2 : 1, ended ? -1 : 1000) < 0 && errno != EINTR) ::_exit(1);
            reapChildren(ended.get());
            if (waits[0].revents == 0) continue;

            iovec part{buffer.data(), buffer.size()};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(kDescriptorRoom * sizeof(int))] = {};
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t size = ::recvmsg(channel_, &message, MSG_CMSG_CLOEXEC);
            if (size < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (size <= 0) ::_exit(0);  // the application's end closed
            const std::vector<UniqueFd> descriptors = receivedDescriptors(message);
            const bool whole = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
            handle(whole ? std::string_view(buffer.data(), static_cast<std::size_t>(size)) : std::string_view(),
                   descriptors);
        }
    }

private:
    void handle(std::string_view request, const std::vector<UniqueFd>& descriptors) {
        if (request.empty()) {
            sendAnswer(channel_, kRefused);
        } else if (request.front() == kStartPortal && request.size() == 1 && descriptors.size() == 1 &&
                   isSequencedPacketSocket(descriptors.front().get())) {
            startPortal(descriptors.front().get());
        } else if (request.front() == kOpenURL && descriptors.empty() &&
                   UserLauncher::isOpenableURL(request.substr(1))) {
            openURL(std::string(request.substr(1)));
        } else {
            sendAnswer(channel_, kRefused);
        }
    }

    void startPortal(int channel) {
        if (portal_ < 0) {
            sendAnswer(channel_, kFailed);
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            resetSignals();
            if (::dup2(channel, kPortalChannel) != kPortalChannel) ::_exit(127);
            // Everything above goes but the program's own descriptor (4),
            // which closes at the exec.
            ::syscall(SYS_close_range, static_cast<unsigned>(portal_) + 1, ~0u, 0u);
            static char name[] = "Tarnel Direct Portal";
            char* const arguments[] = {name, nullptr};
            ::syscall(SYS_execveat, portal_, "", arguments, environ, AT_EMPTY_PATH);
            ::_exit(127);
        }
        if (child < 0) {
            sendAnswer(channel_, kFailed);
            return;
        }
        // Made before the child can be reaped, so it names this child.
        const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        sendAnswer(channel_, process ? kStarted : kFailed, process.get());
    }

    void openURL(const std::string& url) {
        const pid_t child = ::fork();
        if (child == 0) {
            resetSignals();
            ::syscall(SYS_close_range, 3u, ~0u, 0u);
            std::string program = opener_;
            std::string argument = url;
            char* const arguments[] = {program.data(), argument.data(), nullptr};
            ::execve(program.c_str(), arguments, environ);
            ::_exit(127);
        }
        sendAnswer(channel_, child > 0 ? kStarted : kFailed);
    }

    static void reapChildren(int ended) {
        signalfd_siginfo information{};
        while (ended >= 0 && ::read(ended, &information, sizeof information) == sizeof information) {
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    int channel_;
    int portal_;
    std::string opener_;
};

// The launcher's side of the fork: gives up the group, keeps only its
// descriptors, and serves. Never returns.
[[noreturn]] void runLauncher(int channel, int portal, const std::string& opener) {
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    if (::getresgid(&real, &effective, &saved) != 0) ::_exit(1);
    // The group to give up: the program file's when it is set-group-ID (also
    // when whoever started it held that group already, so that the exec
    // changed nothing), else the one the ids show apart from the real one.
    std::optional<gid_t> held;
    struct stat image {};
    if (::stat("/proc/self/exe", &image) == 0 && (image.st_mode & S_ISGID) != 0) held = image.st_gid;
    if (!held && effective != real) held = effective;
    if (::setresgid(real, real, real) != 0) ::_exit(1);
    if (::getresgid(&real, &effective, &saved) != 0 || effective != real || saved != real) ::_exit(1);
    if (held) {
        // Started with the group as its real group, or holding it as a
        // supplementary group (which only root can give up), the launcher
        // cannot give it up and so serves nothing: whatever it started
        // would hold the group.
        if (real == *held) ::_exit(1);
        std::vector<gid_t> groups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
        if (::getgroups(static_cast<int>(groups.size()), groups.data()) < 0) ::_exit(1);
        if (std::find(groups.begin(), groups.end(), *held) != groups.end()) ::_exit(1);
        // Given up for good: it cannot be taken back (root, which can take
        // any group, has nothing to prove here).
        if (::geteuid() != 0 && ::setresgid(*held, *held, *held) == 0) ::_exit(1);
    }
    // A change of ids already makes a process not dumpable; said again.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(1);
    ::signal(SIGPIPE, SIG_IGN);

    // Standard input from nowhere; standard output and error stay (the
    // user's own, where the children write); the channel as 3, the
    // portal's program as 4, nothing else.
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) != STDIN_FILENO) ::_exit(1);
    if (::dup2(channel, 3) != 3) ::_exit(1);
    if (portal >= 0 && ::dup2(portal, 4) != 4) ::_exit(1);
    ::syscall(SYS_close_range, portal >= 0 ? 5u : 4u, ~0u, 0u);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    if (portal >= 0) ::fcntl(4, F_SETFD, FD_CLOEXEC);
    Launcher(3, portal >= 0 ? 4 : -1, opener).serve();
}

}  // namespace

UserLauncher UserLauncher::start(const Programs& programs) {
    if (threadCount() != 1) throw SystemError("start the launcher with other threads running", EBUSY);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw SystemError("socketpair", errno);
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    UniqueFd portal;
    if (programs.portal) portal.reset(::open(programs.portal->c_str(), O_PATH | O_CLOEXEC));
    const std::string opener = programs.opener.string();
    const pid_t child = ::fork();
    if (child < 0) throw SystemError("fork the launcher", errno);
    if (child == 0) {
        ours.reset();
        runLauncher(theirs.get(), portal.get(), opener);
    }
    return UserLauncher(std::move(ours), child);
}

UserLauncher::UserLauncher(UniqueFd channel, pid_t pid) : channel_(std::move(channel)), pid_(pid) {}
UserLauncher::UserLauncher(UserLauncher&&) noexcept = default;
UserLauncher& UserLauncher::operator=(UserLauncher&&) noexcept = default;
UserLauncher::~UserLauncher() = default;

std::optional<char> UserLauncher::request(std::string_view text, int descriptor, UniqueFd* received) {
    const std::lock_guard lock(*mutex_);
    if (!channel_) return std::nullopt;
    if (!sendDatagram(channel_.get(), text, descriptor)) {
        channel_.reset();
        return std::nullopt;
    }
    pollfd wait{channel_.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&wait, 1, kAnswerMilliseconds);
    } while (ready < 0 && errno == EINTR);
    char answer = 0;
    iovec answerPart{&answer, 1};
    msghdr reply{};
    reply.msg_iov = &answerPart;
    reply.msg_iovlen = 1;
    alignas(cmsghdr) char replyControl[CMSG_SPACE(kDescriptorRoom * sizeof(int))] = {};
    reply.msg_control = replyControl;
    reply.msg_controllen = sizeof replyControl;
    const ssize_t size = ready == 1 ? ::recvmsg(channel_.get(), &reply, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) : -1;
    std::vector<UniqueFd> descriptors;
    if (size > 0) descriptors = receivedDescriptors(reply);
    // No answer in time, or one out of its form: the launcher is not
    // trusted with another request.
    if (size != 1 || (reply.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || descriptors.size() > 1) {
        channel_.reset();
        return std::nullopt;
    }
    if (received != nullptr && !descriptors.empty()) *received = std::move(descriptors.front());
    return answer;
}

UniqueFd UserLauncher::startPortal(const UniqueFd& channel) {
    UniqueFd process;
    const std::optional<char> answer = request(std::string_view(&kStartPortal, 1), channel.get(), &process);
    if (!answer) throw SystemError("the launcher does not answer", EPIPE);
    if (*answer != kStarted || !process) throw SystemError("the launcher did not start the portal", ENOENT);
    return process;
}

bool UserLauncher::openURL(std::string_view url) {
    if (!isOpenableURL(url)) return false;
    std::string message(1, kOpenURL);
    message += url;
    return request(message, -1, nullptr) == kStarted;
}

bool UserLauncher::isOpenableURL(std::string_view url) {
    if (url.size() > kURLLimit) return false;
    const std::optional<UrlComponents> components = UrlComponents::parse(url);
    if (!components || !components->scheme()) return false;
    const std::string& scheme = *components->scheme();
    if (ascii::equalIgnoringCase(scheme, "https")) return components->host() && !components->host()->empty();
    return ascii::equalIgnoringCase(scheme, "mailto") && !components->host() && !components->path().empty();
}

}  // namespace tarnel
