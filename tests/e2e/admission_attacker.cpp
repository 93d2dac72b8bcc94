// The attacker of the admission end-to-end tests: a process of the user
// "nobody" that tries to have the helper serve a request on a connection that
// a signed application was admitted on.
//
//   tarnel-admission-attacker SCENARIO SOCKET APPLICATION
//   tarnel-admission-attacker trace PROGRAM [ARGUMENT]...
//   tarnel-admission-attacker as-nobody [NAME=VALUE]... PROGRAM [ARGUMENT]...
//   tarnel-admission-attacker rewrite-at-exec[-as-root] PROGRAM [ARGUMENT]...
//   tarnel-admission-attacker rewrite-argument-at-exec PROGRAM [ARGUMENT]...
//   tarnel-admission-attacker attach PROGRAM [ARGUMENT]...
//
// APPLICATION is the main executable of a signed application that prints
// "ready" and waits when started with the argument "30" (the test
// program's), set-group-ID to the application's group; it runs in place of
// the process that connected, with this program's standard output, so its
// "ready" tells that its exec is over. The process that connects holds the
// application's group as its effective group (which only root can give a
// process that is not the application), so that the application it execs
// shows the proof of its exec and what the helper does after that proof is
// what each scenario plays; the namespace scenarios' processes hold
// nobody's group, which their user namespace maps. At
// the end every scenario but the last three below prints one word:
//   refused      the helper closed the connection before its hello
//   closed       it closed the connection after the hello, without a reply
//   reply        a reply arrived
//   timeout      nothing arrived in time
//   unsupported  the scenario cannot be played on this machine
// Scenarios (the request is always "disconnectTunnelWithReply:"):
//   exec-parent-sends       a child connects and execs the application; the
//                           parent sends on the socket it shares with it
//   exec-after-request      a child connects, sends the request and then
//                           execs the application
//   namespace-inherited     in a new user and pid namespace, a child connects
//                           and execs the application; its parent, privileged
//                           in that pid namespace, sends the request with
//                           SCM_CREDENTIALS naming the child
//   namespace-passed        the same, the child having passed its socket to
//                           the parent with SCM_RIGHTS
//   exit-then-reused-pid    a child connects and execs the application; once
//                           admitted it is ended, and a process that was
//                           given its process identifier sends the request
//                           on the socket it inherited (started as root,
//                           which asks the kernel for that identifier at once
//                           where an attacker forks until it comes back)
// "trace" runs PROGRAM as a tracee of this process (ptrace), as a debugger
// or strace -f would, and exits with its status. "as-nobody" runs PROGRAM as
// "nobody", as that user starts a program, with the NAME=VALUE entries added
// to its environment (never to this program's own: a library they preload
// runs in PROGRAM only).
// "rewrite-at-exec", as "nobody" ("rewrite-at-exec-as-root": as root, whose
// tracee still gets what its set-group-ID exec gives), runs PROGRAM as its
// tracee; at the stop
// after the exec, before a single instruction of the program has run, it
// rewrites the program's code through ptrace (eight int3 instructions over
// the last eight bytes of its executable's code, the padding after its last
// function, or those bytes as they are when they are no padding, as a
// debugger leaves them once it removed a breakpoint), detaches and exits
// with the program's status: the program runs on untraced, with the code
// it was given.
// "rewrite-argument-at-exec" is the same, but writes data, not code: at the
// stop after the exec it writes "disconnectTunnelWithReply:" over the last
// argument on the program's stack (a harmless selector at least as long),
// so the program asks for a disconnect with nothing of its code changed.
// "attach", as "nobody", starts PROGRAM (its output discarded) and, once its
// exec is over, tries to attach to it as a debugger (PTRACE_ATTACH) and to
// open its memory for writing (/proc/<pid>/mem); it prints "attached" when
// either worked, "denied" when the kernel refused both, and ends PROGRAM.

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/clock.hpp"
#include "common/base/files.hpp"
#include "common/contract/application_group.hpp"
#include "platform/ipc/wire.hpp"
#include "platform/process_info.hpp"

namespace {

using namespace tarnel;

constexpr uid_t nobody = 65534;

// The arguments of clone3 (the kernel's struct clone_args, up to set_tid).
struct CloneArguments {
    std::uint64_t flags = 0;
    std::uint64_t pidfd = 0;
    std::uint64_t childTid = 0;
    std::uint64_t parentTid = 0;
    std::uint64_t exitSignal = 0;
    std::uint64_t stack = 0;
    std::uint64_t stackSize = 0;
    std::uint64_t tls = 0;
    std::uint64_t setTid = 0;
    std::uint64_t setTidSize = 0;
};
constexpr double waitSeconds = 30.0;

void say(std::string_view word) {
    const std::string line = std::string(word) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    ::_exit(2);
}

// Gives up root for nobody and stays dumpable, as a program that nobody
// started is (the change of user would make it not dumpable, and its own
// /proc files root's).
bool becomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0 &&
           ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

// The same, with the application's group as effective and saved group: a
// set-group-ID exec of the application then still changes its group (from
// nobody's real group), so the kernel marks it secure.
bool becomeNobodyWithTheApplicationsGroup() {
    const group* found = ::getgrnam(std::string(ApplicationGroup::name).c_str());
    if (found == nullptr) return false;
    const gid_t application = found->gr_gid;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, application, application) == 0 &&
           ::setresuid(nobody, nobody, nobody) == 0 && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
}

bool connectTo(int socket, const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string disconnectRequest() { return ipc::encodeRequest({"disconnectTunnelWithReply:", {}}); }

// Sends the request, with SCM_CREDENTIALS naming `forgedPid` when one is
// given; false once the helper has closed the connection.
bool sendRequest(int socket, pid_t forgedPid = 0) {
    const std::string frame = disconnectRequest();
    iovec piece{const_cast<char*>(frame.data()), frame.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    if (forgedPid != 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_CREDENTIALS;
        header->cmsg_len = CMSG_LEN(sizeof(ucred));
        const ucred credentials{forgedPid, ::getuid(), ::getgid()};
        std::memcpy(CMSG_DATA(header), &credentials, sizeof credentials);
    }
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno != EPIPE && errno != ECONNRESET) fail("sendmsg");
    return sent == static_cast<ssize_t>(frame.size());
}

// Waits for the hello; false when the helper closed the connection first.
bool admitted(int socket) {
    std::string payload;
    const ipc::ReadStatus status =
        ipc::readFrame(socket, payload, ipc::Deadline{SystemClock::shared().uptime() + waitSeconds});
    if (status == ipc::ReadStatus::timedOut) {
        say("timeout");
        ::_exit(1);
    }
    return status == ipc::ReadStatus::frame;
}

// What came back after a request: "reply", "closed" or "timeout".
std::string_view answer(int socket) {
    std::string payload;
    switch (ipc::readFrame(socket, payload, ipc::Deadline{SystemClock::shared().uptime() + waitSeconds})) {
        case ipc::ReadStatus::frame: return "reply";
        case ipc::ReadStatus::timedOut: return "timeout";
        default: return "closed";
    }
}

// Waits until the child has exec'd: the close-on-exec end of `ends` closes.
void awaitExec(int ends[2]) {
    ::close(ends[1]);
    int error = 0;
    if (::read(ends[0], &error, sizeof error) > 0) {
        errno = error;
        fail("the child did not start the application");
    }
    ::close(ends[0]);
}

[[noreturn]] void execApplication(const char* application, int ends[2]) {
    ::execl(application, application, "30", static_cast<char*>(nullptr));
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(ends[1], &error, sizeof error);
    ::_exit(127);
}

void endChild(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

int execScenario(const char* socketPath, const char* application, bool childSendsFirst) {
    if (!becomeNobodyWithTheApplicationsGroup()) fail("giving up root");
    // Shared with the child, which connects it.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int ends[2];
    if (socket < 0 || ::pipe2(ends, O_CLOEXEC) != 0) fail("socket");
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        if (!connectTo(socket, socketPath)) fail("connect");
        if (childSendsFirst && !sendRequest(socket)) fail("send");
        execApplication(application, ends);
    }
    awaitExec(ends);
    if (!admitted(socket)) {
        say("refused");
    } else {
        if (!childSendsFirst && !sendRequest(socket)) {
            say("closed");
        } else {
            say(answer(socket));
        }
    }
    endChild(child);
    return 0;
}

bool writeFile(const char* path, std::string_view text) {
    const int file = ::open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) return false;
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(file);
    return written;
}

// Passes a descriptor over a Unix socket (SCM_RIGHTS).
void passDescriptor(int channel, int descriptor) {
    char byte = 0;
    iovec piece{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    if (::sendmsg(channel, &message, 0) != 1) fail("sendmsg SCM_RIGHTS");
}

int receiveDescriptor(int channel) {
    char byte = 0;
    iovec piece{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) fail("recvmsg SCM_RIGHTS");
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) fail("no descriptor arrived");
    int descriptor = -1;
    std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
    return descriptor;
}

int namespaceScenario(const char* socketPath, const char* application, bool passed) {
    if (!becomeNobody()) fail("giving up root");
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
        say("unsupported");
        return 0;
    }
    // Root in the new user namespace is nobody outside it.
    if (!writeFile("/proc/self/uid_map", "0 65534 1") || !writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/gid_map", "0 65534 1")) {
        fail("mapping the user namespace");
    }
    // The first child is the new pid namespace's first process; privileged
    // over that namespace, it may name any of its processes as a sender.
    const pid_t parent = ::fork();
    if (parent < 0) fail("fork");
    if (parent > 0) {
        int status = 0;
        ::waitpid(parent, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    }
    int socket = -1;
    int channel[2] = {-1, -1};
    if (passed) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) fail("socketpair");
    } else {
        socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (socket < 0) fail("socket");
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        if (passed) {
            const int own = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (own < 0 || !connectTo(own, socketPath)) fail("connect");
            passDescriptor(channel[1], own);
        } else if (!connectTo(socket, socketPath)) {
            fail("connect");
        }
        execApplication(application, ends);
    }
    if (passed) socket = receiveDescriptor(channel[0]);
    awaitExec(ends);
    if (!admitted(socket)) {
        say("refused");
    } else {
        say(sendRequest(socket, child) ? answer(socket) : "closed");
    }
    endChild(child);
    return 0;
}

int reusedPidScenario(const char* socketPath, const char* application) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int ends[2];
    if (socket < 0 || ::pipe2(ends, O_CLOEXEC) != 0) fail("socket");
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        if (!becomeNobodyWithTheApplicationsGroup()) fail("giving up root");
        if (!connectTo(socket, socketPath)) fail("connect");
        execApplication(application, ends);
    }
    awaitExec(ends);
    if (!admitted(socket)) {
        say("refused");
        endChild(child);
        return 0;
    }
    // The admitted process ends, and its identifier is free again.
    endChild(child);
    pid_t wanted = child;
    CloneArguments arguments;
    arguments.exitSignal = SIGCHLD;
    arguments.setTid = reinterpret_cast<std::uintptr_t>(&wanted);
    arguments.setTidSize = 1;
    const long holder = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (holder < 0) {
        say("unsupported");
        return 0;
    }
    if (holder == 0) {
        // The new holder of the identifier, as nobody, on the socket it inherited.
        if (!becomeNobodyWithTheApplicationsGroup()) ::_exit(2);
        say(sendRequest(socket) ? answer(socket) : "closed");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(static_cast<pid_t>(holder), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// Starts `command` as a tracee of this process: it stops after its exec,
// before any of its code has run.
pid_t startTraced(char** command) {
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) fail("ptrace");
        ::execv(command[0], command);
        fail("execv");
    }
    return child;
}

// Waits for `child` to end, letting it go on from each stop of a tracee;
// its exit status, or 128 and the signal that ended it.
int finish(pid_t child) {
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, 0) < 0) {
            if (errno == EINTR) continue;
            fail("waitpid");
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        // The stop after the exec is the tracer's own; any other signal goes on.
        const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(signal)));
    }
}

int trace(char** command) { return finish(startTraced(command)); }

int asNobody(char** command) {
    if (!becomeNobody()) fail("giving up root");
    for (; *command != nullptr && std::strchr(*command, '=') != nullptr; ++command) {
        if (::putenv(*command) != 0) fail("putenv");
    }
    if (*command == nullptr) fail("no program");
    ::execv(command[0], command);
    fail("execv");
}

// The executable mapping of the program that `pid` runs, from its maps.
std::optional<ProcessInfo::MemoryMapping> programCode(pid_t pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    const auto program = ProcessInfo::executablePath(pid);
    const auto maps = files::readIfExists(process + "/maps", 16 << 20);
    if (!program || !maps) return std::nullopt;
    for (std::size_t start = 0; start < maps->size();) {
        const std::size_t end = std::min(maps->find('\n', start), maps->size());
        const auto mapping = ProcessInfo::parseMapsLine(std::string_view(*maps).substr(start, end - start));
        start = end + 1;
        if (mapping && mapping->executable && mapping->path == *program) return mapping;
    }
    return std::nullopt;
}

int rewriteAtExec(char** command, bool asRoot) {
    if (!asRoot && !becomeNobody()) fail("giving up root");
    const pid_t child = startTraced(command);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) fail("no stop at the exec");
    const auto code = programCode(child);
    if (!code) fail("the program's code was not found");
    void* const at = reinterpret_cast<void*>(code->end - sizeof(long));
    errno = 0;
    const long held = ::ptrace(PTRACE_PEEKTEXT, child, at, nullptr);
    if (errno != 0) fail("PTRACE_PEEKTEXT");
    unsigned char bytes[sizeof(long)];
    std::memcpy(bytes, &held, sizeof bytes);
    bool padding = true;
    for (const unsigned char byte : bytes) padding = padding && (byte == 0x00 || byte == 0xcc);
    long written = held;
    if (padding) std::memset(&written, 0xcc, sizeof written);
    if (::ptrace(PTRACE_POKETEXT, child, at, reinterpret_cast<void*>(written)) != 0) fail("PTRACE_POKETEXT");
    if (::ptrace(PTRACE_DETACH, child, nullptr, nullptr) != 0) fail("PTRACE_DETACH");
    return finish(child);
}

// Where the last argument of the stopped `child` lies in its memory: the
// start of its arguments (field 48 of /proc/<pid>/stat) and the lengths of
// those before it (/proc/<pid>/cmdline).
std::optional<std::uint64_t> lastArgumentAddress(pid_t child) {
    const std::string process = "/proc/" + std::to_string(child);
    const auto stat = files::readIfExists(process + "/stat");
    const auto line = files::readIfExists(process + "/cmdline");
    if (!stat || !line || line->empty()) return std::nullopt;
    std::string_view fields(*stat);
    fields.remove_prefix(std::min(fields.size(), fields.rfind(')') + 2));
    std::uint64_t start = 0;
    for (int field = 3; field <= 48; ++field) {
        const std::size_t space = fields.find(' ');
        if (field == 48) start = std::strtoull(std::string(fields.substr(0, space)).c_str(), nullptr, 10);
        if (space == std::string_view::npos) break;
        fields.remove_prefix(space + 1);
    }
    // The arguments end in a NUL each; the last one begins after the one before it.
    const std::size_t end = line->size() - 1;
    const std::size_t before = line->rfind('\0', end - 1);
    if (start == 0) return std::nullopt;
    return start + (before == std::string::npos ? 0 : before + 1);
}

// As "nobody", runs PROGRAM as its tracee and, at the stop after its exec,
// writes "disconnectTunnelWithReply:" over its last argument (which must be
// at least as long) on its stack: data, not code, before its main has run.
int rewriteArgumentAtExec(char** command) {
    if (!becomeNobody()) fail("giving up root");
    const pid_t child = startTraced(command);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) fail("no stop at the exec");
    const auto at = lastArgumentAddress(child);
    if (!at) fail("the program's arguments were not found");
    const std::string replacement("disconnectTunnelWithReply:\0", 27);
    const int memory = ::open(("/proc/" + std::to_string(child) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    if (memory < 0 || ::pwrite(memory, replacement.data(), replacement.size(), static_cast<off_t>(*at)) !=
                          static_cast<ssize_t>(replacement.size())) {
        fail("writing the argument");
    }
    ::close(memory);
    if (::ptrace(PTRACE_DETACH, child, nullptr, nullptr) != 0) fail("PTRACE_DETACH");
    return finish(child);
}

int attach(char** command) {
    if (!becomeNobody()) fail("giving up root");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail("pipe2");
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(127);
        ::execv(command[0], command);
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(ends[1], &error, sizeof error);
        ::_exit(127);
    }
    awaitExec(ends);
    bool attached = ::ptrace(PTRACE_ATTACH, child, nullptr, nullptr) == 0;
    const int memory = ::open(("/proc/" + std::to_string(child) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
    attached = attached || memory >= 0;
    if (memory >= 0) ::close(memory);
    say(attached ? "attached" : "denied");
    endChild(child);
    return 0;
}

int usage() {
    std::fputs("usage: tarnel-admission-attacker SCENARIO SOCKET APPLICATION\n"
               "       tarnel-admission-attacker trace|rewrite-at-exec[-as-root]|rewrite-argument-at-exec|attach PROGRAM "
               "[ARGUMENT]...\n"
               "       tarnel-admission-attacker as-nobody [NAME=VALUE]... PROGRAM [ARGUMENT]...\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "trace") == 0) return trace(argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "as-nobody") == 0) return asNobody(argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "rewrite-at-exec") == 0) return rewriteAtExec(argv + 2, false);
    if (argc >= 3 && std::strcmp(argv[1], "rewrite-at-exec-as-root") == 0) return rewriteAtExec(argv + 2, true);
    if (argc >= 3 && std::strcmp(argv[1], "attach") == 0) return attach(argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "rewrite-argument-at-exec") == 0) return rewriteArgumentAtExec(argv + 2);
    if (argc != 4) return usage();
    const std::string_view scenario = argv[1];
    if (scenario == "exec-parent-sends") return execScenario(argv[2], argv[3], false);
    if (scenario == "exec-after-request") return execScenario(argv[2], argv[3], true);
    if (scenario == "namespace-inherited") return namespaceScenario(argv[2], argv[3], false);
    if (scenario == "namespace-passed") return namespaceScenario(argv[2], argv[3], true);
    if (scenario == "exit-then-reused-pid") return reusedPidScenario(argv[2], argv[3]);
    return usage();
}
