// The helper's admission of a connection, over a running process of a signed
// application and a code-signing service that counts its use. The
// application's executable is set-group-ID to "nogroup", which the tests name
// as the application's group, so that its processes show the kernel's proof
// as the application's do.

#include <elf.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/log.hpp"
#include "common/contract/privileged_helper_protocol.hpp"
#include "common/process/runtime_error.hpp"
#include "helper/service/helper_program.hpp"
#include "helper/service/privileged_helper_service.hpp"
#include "platform/ipc/server.hpp"
#include "platform/process_info.hpp"
#include "tests/helper/runtime/privileged_runtime_test_support.hpp"
#include "tests/support/code_signing_support.hpp"

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

class HelperAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.runtime = fixture_.environment();
        environment_.runtime.codeSigning = codeSigning_;
        environment_.applicationGroup = "nogroup";
        application_ = buildStandInApplication(realPath(temporary_.path()));
        grantExecProof(application_.executable, kApplicationGroup);
        caller_.emplace(startProgram(application_.executable));
    }

    static constexpr gid_t kApplicationGroup = 65534;  // "nogroup"

    // A running process as the server saw it connect, as `user`, with its
    // effective group then (as SO_PEERCRED tells it).
    [[nodiscard]] static ipc::PeerCredentials peerOf(const ChildProcess& process, uid_t user) {
        ipc::PeerCredentials credentials;
        credentials.processIdentifier = process.pid();
        credentials.effectiveUserIdentifier = user;
        credentials.process = ProcessInfo::identity(process.pid());
        if (credentials.process) {
            if (auto handle = ProcessHandle::openMatching(process.pid(), *credentials.process)) {
                credentials.handle = std::make_shared<const ProcessHandle>(std::move(*handle));
            }
        }
        if (credentials.handle) {
            if (const auto groups = credentials.handle->credentials()) {
                credentials.effectiveGroupIdentifier = groups->effectiveGroup;
            }
        }
        return credentials;
    }
    // The running application.
    [[nodiscard]] ipc::PeerCredentials peer(uid_t user) const { return peerOf(*caller_, user); }

    RuntimeFixture fixture_;
    TemporaryDirectory temporary_;
    std::shared_ptr<CountingCodeSigning> codeSigning_ = std::make_shared<CountingCodeSigning>(
        std::make_shared<codesign::LocalCodeSigning>(SigningAuthority::development().codeSigning()));
    HelperEnvironment environment_;
    FixtureApplication application_;
    std::optional<ChildProcess> caller_;
};

TEST_F(HelperAdmission, AdmitsTheSignedApplicationRunByAUser) {
    EXPECT_TRUE(HelperProgram::admit(environment_, peer(501)).has_value());
    EXPECT_GT(codeSigning_->calls(), 0);
}

// The service runs for the user that connected: Tailscale's tool is run as
// that user, and any other would fail every Tailscale start.
TEST_F(HelperAdmission, TheServiceOfAConnectionIsForItsUserAndApplication) {
    for (const uid_t user : {501u, 502u}) {
        const auto service = HelperProgram::admittedService(environment_, peer(user));
        ASSERT_TRUE(service) << user;
        EXPECT_EQ(service->runtime().clientUserIdentifier(), user);
        EXPECT_EQ(service->runtime().applicationURL(), application_.bundle);
    }
}

TEST_F(HelperAdmission, RefusesRootBeforeAnyCodeSigningWork) {
    EXPECT_FALSE(HelperProgram::admit(environment_, peer(0)).has_value());
    EXPECT_EQ(codeSigning_->calls(), 0);
}

// The process the validation looked at must be the one that connected: an
// identifier that now names a process with another start time is refused.
TEST_F(HelperAdmission, RefusesACallerWhoseProcessChangedSinceItConnected) {
    ipc::PeerCredentials changed = peer(501);
    ASSERT_TRUE(changed.process);
    changed.process->startMicroseconds += 1;
    EXPECT_FALSE(HelperProgram::admit(environment_, changed).has_value());
    EXPECT_GT(codeSigning_->calls(), 0);

    ipc::PeerCredentials unseen = peer(501);
    unseen.process.reset();
    EXPECT_FALSE(HelperProgram::admit(environment_, unseen).has_value());
    ipc::PeerCredentials unheld = peer(501);
    unheld.handle.reset();
    EXPECT_FALSE(HelperProgram::admit(environment_, unheld).has_value());
}

// Logged lines of the client validation while `body` runs.
std::vector<std::string> loggedDuring(const std::function<void()>& body) {
    ScopedLogCapture capture;
    body();
    std::vector<std::string> logged;
    for (const LogEntry& entry : capture.entries()) logged.push_back(entry.text);
    return logged;
}

// Before anything else about a caller is looked at, the kernel's proof that
// it is the application as its exec made it: each caller without it is
// refused with its own stage logged, before any code-signing work.
TEST_F(HelperAdmission, RefusesEveryCallerWithoutTheProofOfItsExecFirst) {
    // Set-group-ID to another group than the application's.
    const fs::path otherGroup = realPath(temporary_.path()) / "other-group";
    copyFile(application_.executable, otherGroup);
    grantExecProof(otherGroup, 1);
    const auto asApplicationGroup = [](ipc::PeerCredentials peer) {
        peer.effectiveGroupIdentifier = kApplicationGroup;
        return peer;
    };
    const struct {
        const char* what;
        std::function<ChildProcess()> start;
        std::function<ipc::PeerCredentials(ipc::PeerCredentials)> connected;  // as the server saw it
        const char* group;  // the application's group's name
        const char* stage;
    } cases[] = {
        {"the application's group unknown", [&] { return startProgram(application_.executable); },
         [](ipc::PeerCredentials peer) { return peer; }, "tarnel-no-such-group", "client_exec_group_unknown"},
        {"without the set-group-ID bit", [] { return startProgram(testProgram()); },
         [](ipc::PeerCredentials peer) { return peer; }, "nogroup", "client_exec_peer_group"},
        // As the web engine's helper processes, which the application starts
        // with its group: an exec that changed nothing is no secure one.
        {"the group inherited, not given by the exec",
         [] { return startProgram("/usr/bin/setpriv", {"--regid=65534", "--clear-groups", testProgram(), "30"}); },
         [](ipc::PeerCredentials peer) { return peer; }, "nogroup", "client_exec_not_secure"},
        {"secure, with another group", [&] { return startProgram(otherGroup); }, asApplicationGroup, "nogroup",
         "client_exec_status_group"},
    };
    for (const auto& item : cases) {
        environment_.applicationGroup = item.group;
        const ChildProcess process = item.start();
        const ipc::PeerCredentials connected = item.connected(peerOf(process, 501));
        const int callsBefore = codeSigning_->calls();
        const auto logged = loggedDuring([&] {
            EXPECT_FALSE(HelperProgram::admit(environment_, connected).has_value()) << item.what;
        });
        EXPECT_EQ(logged, std::vector<std::string>{std::string("client_validation stage=") + item.stage}) << item.what;
        EXPECT_EQ(codeSigning_->calls(), callsBefore) << item.what;
    }
}

// An i386 program that prints "ready" and then waits for signals: a client
// of another word size, whose auxiliary vector holds 32-bit pairs.
std::string narrowProgram() {
    constexpr Elf32_Addr base = 0x08048000;
    constexpr std::size_t code = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);
    constexpr std::size_t message = code + 31;
    const Elf32_Addr text = base + static_cast<Elf32_Addr>(message);
    std::string body = {
        '\xb8', 4, 0, 0, 0,  // mov eax, write
        '\xbb', 1, 0, 0, 0,  // mov ebx, 1
        '\xb9', static_cast<char>(text), static_cast<char>(text >> 8), static_cast<char>(text >> 16),
        static_cast<char>(text >> 24),  // mov ecx, message
        '\xba', 6, 0, 0, 0,  // mov edx, 6
        '\xcd', '\x80',      // int 0x80
        '\xb8', 29, 0, 0, 0, // mov eax, pause
        '\xcd', '\x80',      // int 0x80
        '\xeb', '\xf7',      // jmp back to the pause
    };
    body += "ready\n";
    Elf32_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_386;
    header.e_version = EV_CURRENT;
    header.e_entry = base + static_cast<Elf32_Addr>(code);
    header.e_phoff = sizeof(Elf32_Ehdr);
    header.e_ehsize = sizeof(Elf32_Ehdr);
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = 1;
    Elf32_Phdr segment{};
    segment.p_type = PT_LOAD;
    segment.p_vaddr = segment.p_paddr = base;
    segment.p_filesz = segment.p_memsz = static_cast<Elf32_Word>(code + body.size());
    segment.p_flags = PF_R | PF_X;
    segment.p_align = 0x1000;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(&segment), sizeof segment);
    return bytes + body;
}

// The kernel's proof holds for whatever file gave the group: a process that
// holds the group (every program the application starts does) can make its
// user's own copy set-group-ID to it, and a user-owned folder around root's
// program lets its user put a qt.conf beside it. Each caller below runs with
// secure execution and the group as effective and saved group, and each is
// refused for the file it runs, with its stage, before any code-signing work.
TEST_F(HelperAdmission, RefusesAProofFromAFileOnlyRootCouldNotHaveMade) {
    constexpr uid_t user = 65534;
    constexpr gid_t usersGroup = 4242;  // not the application's
    const fs::path base = realPath(temporary_.path());
    fs::permissions(base, fs::perms(0755));
    const fs::path own = base / "user";
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), user, usersGroup), 0);

    // Copies of the signed bundle in the user's folder, all the user's: the
    // signature covers bytes, not owners or modes, so each passes it.
    const auto userCopy = [&](const char* name) {
        const fs::path bundle = own / name / application_.bundle.filename();
        fs::create_directories(bundle.parent_path());
        fs::copy(application_.bundle, bundle, fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(own / name)) {
            EXPECT_EQ(::lchown(entry.path().c_str(), user, usersGroup), 0);
        }
        EXPECT_EQ(::lchown((own / name).c_str(), user, usersGroup), 0);
        return bundle / fs::relative(application_.executable, application_.bundle);
    };
    // Its program given the group and the bit by a process of the user that
    // holds the group.
    const fs::path minted = userCopy("minted");
    {
        ChildProcess::Options options;
        options.executable = "/usr/bin/setpriv";
        options.arguments = {"--reuid=65534", "--regid=" + std::to_string(kApplicationGroup), "--clear-groups",
                             "/bin/sh", "-c", "chgrp " + std::to_string(kApplicationGroup) + " \"$1\" && chmod 2755 \"$1\"",
                             "sh", minted.string()};
        options.inputRedirect = ChildProcess::Redirect::null();
        ChildProcess minting = ChildProcess::spawn(options);
        ASSERT_TRUE(minting.waitForExit(30.0));
        ASSERT_EQ(minting.exitStatus(), (ChildProcess::ExitStatus{ChildProcess::ExitStatus::Kind::exited, 0}));
        struct stat status {};
        ASSERT_EQ(::stat(minted.c_str(), &status), 0);
        ASSERT_EQ(status.st_gid, kApplicationGroup);
        ASSERT_EQ(status.st_mode & 07777, 02755u);
    }
    // Root's set-group-ID program in a bundle of the user's.
    const fs::path inOwnFolder = userCopy("around-root's");
    grantExecProof(inOwnFolder, kApplicationGroup);
    // Root's set-group-ID program its group may write.
    const fs::path groupWritable = base / "group-writable";
    copyFile(application_.executable, groupWritable);
    grantExecProof(groupWritable, kApplicationGroup);
    fs::permissions(groupWritable, fs::perms(02775));
    // Root's program whose name was removed once it ran.
    const fs::path removed = base / "removed";
    copyFile(application_.executable, removed);
    grantExecProof(removed, kApplicationGroup);
    // Root's program of another word size.
    const fs::path narrow = base / "narrow";
    files::writeAtomically(narrow, narrowProgram(), 0755);
    grantExecProof(narrow, kApplicationGroup);

    const auto asUser = [&](const fs::path& program) {
        return startProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=" + std::to_string(usersGroup),
                                                 "--clear-groups", "--", program.string(), "30"});
    };
    const struct {
        const char* what;
        std::function<ChildProcess()> start;
        const char* stage;
    } cases[] = {
        {"the user's copy of the bundle, set-group-ID by a process with the group", [&] { return asUser(minted); },
         "client_exec_file"},
        {"root's program in a bundle of its user", [&] { return asUser(inOwnFolder); }, "client_exec_directory"},
        {"root's program its group may write", [&] { return asUser(groupWritable); }, "client_exec_file"},
        {"root's program whose name was removed",
         [&] {
             ChildProcess started = asUser(removed);
             fs::remove(removed);
             return started;
         },
         "client_exec_path"},
        {"root's program of another word size", [&] { return asUser(narrow); }, "client_exec_foreign_program"},
    };
    for (const auto& item : cases) {
        const ChildProcess process = item.start();
        ipc::PeerCredentials connected = peerOf(process, 501);
        // The exec gave each the group, as SO_PEERCRED tells; the other marks
        // are there too, where they can be read.
        connected.effectiveGroupIdentifier = kApplicationGroup;
        ASSERT_TRUE(connected.handle) << item.what;
        if (const auto credentials = connected.handle->credentials()) {
            EXPECT_TRUE(credentials->secureExecution) << item.what;
            EXPECT_EQ(credentials->effectiveGroup, kApplicationGroup) << item.what;
            EXPECT_EQ(credentials->savedGroup, kApplicationGroup) << item.what;
        }
        const int callsBefore = codeSigning_->calls();
        const auto logged = loggedDuring([&] {
            EXPECT_FALSE(HelperProgram::admit(environment_, connected).has_value()) << item.what;
        });
        EXPECT_EQ(logged, std::vector<std::string>{std::string("client_validation stage=") + item.stage}) << item.what;
        EXPECT_EQ(codeSigning_->calls(), callsBefore) << item.what;
    }
}

// A member of the application's group could make set-group-ID programs of
// its own: a group with a member proves nothing, and every caller, the
// application among them, is refused. The group file with the member is
// mounted over the system's in a mount namespace of the test's own child.
TEST_F(HelperAdmission, AGroupWithAMemberRefusesEveryCaller) {
    const fs::path groups = realPath(temporary_.path()) / "group";
    files::writeAtomically(groups, "root:x:0:\nnogroup:x:65534:someone\n", 0644);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
                std::fputs("no mount namespace\n", stderr);
                std::_Exit(2);
            }
            const auto logged = loggedDuring([&] { (void)HelperProgram::admit(environment_, peer(501)); });
            for (const std::string& line : logged) std::fprintf(stderr, "%s\n", line.c_str());
            std::_Exit(logged == std::vector<std::string>{"client_validation stage=client_exec_group_members",
                                                           "client_validation stage=client_exec_group_unknown"}
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The walk of the program's folders reaches "/" itself: in a child that
// turns a file system others may write (a tmpfs of mode 0777) into its root,
// holding root's folders and root's set-group-ID program, the program's
// place is refused for that root, although every folder below it is root's
// alone.
TEST_F(HelperAdmission, RefusesAProgramWhoseRootFolderOthersMayWrite) {
    const fs::path place = realPath(temporary_.path()) / "root";
    fs::create_directory(place);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("none", place.c_str(), "tmpfs", 0, "mode=0777") != 0) {
                std::fputs("no mount namespace\n", stderr);
                std::_Exit(2);
            }
            // root's folders, the group the admission looks up, /proc, and
            // root's program, which its user starts before the test's child
            // takes the tmpfs as its root.
            for (const char* folder : {"app", "etc", "proc"}) {
                fs::create_directory(place / folder);
                fs::permissions(place / folder, fs::perms(0755));
            }
            files::writeAtomically(place / "etc" / "group", "root:x:0:\nnogroup:x:65534:\n", 0644);
            copyFile(application_.executable, place / "app" / "program");
            grantExecProof(place / "app" / "program", kApplicationGroup);
            if (::mount("proc", (place / "proc").c_str(), "proc", 0, nullptr) != 0) {
                std::fputs("no /proc\n", stderr);
                std::_Exit(2);
            }
            const ChildProcess program =
                startProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=4242", "--clear-groups", "--",
                                                  (place / "app" / "program").string(), "30"});
            if (::chroot(place.c_str()) != 0 || ::chdir("/") != 0) {
                std::fputs("no chroot\n", stderr);
                std::_Exit(2);
            }
            ipc::PeerCredentials connected = peerOf(program, 501);
            connected.effectiveGroupIdentifier = kApplicationGroup;
            const auto logged = loggedDuring([&] { (void)HelperProgram::admit(environment_, connected); });
            for (const std::string& line : logged) std::fprintf(stderr, "%s\n", line.c_str());
            ::kill(program.pid(), SIGKILL);
            std::_Exit(logged == std::vector<std::string>{"client_validation stage=client_exec_directory"} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The proof is asked again at each request: a request of the admitted
// application that has given up its group since, as its effective and saved
// group or as its saved group only, is refused (the connection ends without
// a reply) with the stage logged.
TEST_F(HelperAdmission, ServesNoRequestOnceTheApplicationGaveUpItsGroup) {
    const ipc::Request request{std::string(PrivilegedHelperProtocol::selector::protocolVersion), {}};
    for (const char* given : {"all", "saved"}) {
        ChildProcess caller =
            startProgram(application_.executable, {}, std::vector<std::string>{std::string("TARNEL_TEST_PROGRAM_DROP=") + given});
        const auto handler = HelperProgram::admit(environment_, peerOf(caller, 501));
        ASSERT_TRUE(handler) << given;
        EXPECT_NO_THROW((void)(*handler)(request)) << given;
        ASSERT_EQ(::kill(caller.pid(), SIGUSR2), 0);
        std::string said;
        while (!said.ends_with("\n")) {
            pollfd output{caller.standardOutput().get(), POLLIN, 0};
            ASSERT_GT(::poll(&output, 1, 30'000), 0) << "the program did not answer";
            char byte = 0;
            ASSERT_EQ(::read(caller.standardOutput().get(), &byte, 1), 1);
            said.push_back(byte);
        }
        ASSERT_EQ(said, "dropped\n") << given;
        const auto logged = loggedDuring([&] { EXPECT_THROW((void)(*handler)(request), PrivilegedRuntimeError); });
        EXPECT_EQ(logged, std::vector<std::string>{"client_validation stage=client_exec_status_group"}) << given;
    }
}

// The application maps a library of its user's after its admission, as a
// program that opens a plug-in or reads an OpenSSL configuration does: the
// request it sends then is refused (the connection ends without a reply)
// and the refusal is logged, where the same request was served before.
TEST_F(HelperAdmission, ServesNoRequestOnceTheApplicationMappedALibraryOfItsUser) {
    constexpr uid_t nobody = 65534;
    const fs::path library = realPath(temporary_.path()) / "libplugin.so";
    files::writeAtomically(library, std::string(64, '\xc3'), 0644);
    ASSERT_EQ(::chown(library.c_str(), nobody, nobody), 0);
    ChildProcess running = startProgram(application_.executable, {},
                                              std::vector<std::string>{"TARNEL_TEST_PROGRAM_MAP=" + library.string()});
    const auto handler = HelperProgram::admit(environment_, peerOf(running, 501));
    ASSERT_TRUE(handler);
    const ipc::Request request{std::string(PrivilegedHelperProtocol::selector::protocolVersion), {}};
    EXPECT_EQ((*handler)(request).at(std::string(PrivilegedHelperProtocol::reply::version)),
              ipc::Value(PrivilegedHelperProtocol::version));

    ASSERT_EQ(::kill(running.pid(), SIGUSR1), 0);
    std::string said;
    while (!said.ends_with("\n")) {
        pollfd output{running.standardOutput().get(), POLLIN, 0};
        ASSERT_GT(::poll(&output, 1, 30'000), 0) << "the program did not map the library";
        char byte = 0;
        ASSERT_EQ(::read(running.standardOutput().get(), &byte, 1), 1);
        said.push_back(byte);
    }
    ASSERT_EQ(said, "mapped\n");

    ScopedLogCapture capture;
    EXPECT_THROW((void)(*handler)(request), PrivilegedRuntimeError);
    std::vector<std::string> logged;
    for (const LogEntry& entry : capture.entries()) logged.push_back(entry.text);
    EXPECT_EQ(logged, std::vector<std::string>{"client_validation stage=client_mapped_owner"});
}

// With the proof, but no signed application.
TEST_F(HelperAdmission, RefusesAProgramOutsideASignedApplication) {
    const fs::path program = realPath(temporary_.path()) / "stranger";
    copyFile(testProgram(), program);
    grantExecProof(program, kApplicationGroup);
    const ChildProcess stranger = startProgram(program);
    const auto logged = loggedDuring([&] { EXPECT_FALSE(HelperProgram::admit(environment_, peerOf(stranger, 501))); });
    EXPECT_EQ(logged, std::vector<std::string>{"client_validation stage=live_requirement status=-71005"});
}

// A program started in secure-execution mode takes no library from its
// environment: the variables that would make the loader load one are no
// reason to refuse the application.
TEST_F(HelperAdmission, AdmitsTheApplicationWhateverLoaderVariablesItWasStartedWith) {
    const ChildProcess started =
        startProgram(application_.executable, {},
                     std::vector<std::string>{"LD_PRELOAD=/nonexistent/lib.so", "LD_LIBRARY_PATH=/nonexistent",
                                              "LD_AUDIT=/nonexistent/audit.so"});
    EXPECT_TRUE(HelperProgram::admit(environment_, peerOf(started, 501)).has_value());
}

}  // namespace
}  // namespace tarnel::testing
