// The helper installer over a scripted registrar, authorizer and identity
// probe, in virtual time: which registrations it makes and when, what it
// logs, and the error each path ends with.

#include "app/tunnel/privileged_helper_installer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/files.hpp"
#include "common/base/unique_fd.hpp"
#include "common/base/log.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::testing {
namespace {

using Status = HelperServiceStatus;
using InstallCase = PrivilegedHelperInstallError::Case;

// The uptime the fake clock starts at. Every event and probe time is stored relative to it, so
// "register@0" means at the start.
constexpr double kStart = 1000.0;
// The identity the scripted probe returns, so results can be compared with it directly.
const PrivilegedHelperIdentity kLiveHelper{35, 4242};
// The exact message expected for approvalRequired, compared word for word in MessagesOfTheErrors.
const std::string kApproval =
    "Разрешите Tarnel Direct в System Settings > General > Login Items, затем повторите подключение. "
    "Это требуется один раз.";

std::string failed(const std::string& detail) { return "The privileged helper could not be installed: " + detail; }

// "what@seconds since the start", for events that happen at a time.
std::string at(const std::string& what, double seconds) {
    std::ostringstream text;
    text << what << '@' << std::round(seconds * 1000) / 1000;
    return text.str();
}

// A registrar whose status is a state that its calls change as scripted.
class FakeRegistrar final : public HelperServiceRegistrar {
public:
    // A successful unregistration completes at once. A failing one completes with a "busy" error
    // and leaves the state unchanged. The third kind never calls its completion, which forces the
    // installer onto its own timeout.
    enum class Unregistration { succeeds, fails, neverCompletes };

    // The clock is held by reference, so it must outlive the registrar; Harness declares its clock
    // first for this reason.
    FakeRegistrar(const FakeClock& clock, Status initial) : state(initial), clock_(clock) {}

    // The state is public so that scripts can set it and tests can check that it was left
    // unchanged.
    Status state;
    // A registration that fails throws this; the state is then `afterFailedRegistration`.
    std::optional<HelperServiceRegistrationError> registrationError;
    Status afterRegistration = Status::enabled;
    Status afterFailedRegistration = Status::notRegistered;
    Unregistration unregistration = Unregistration::succeeds;
    // Register, unregister and open-login-items calls, each with its time.
    std::vector<std::string> events;

    Status status() override { return state; }
    void registerService() override {
        // The event is recorded before any outcome, so a registration that throws still appears in
        // the events.
        events.push_back(at("register", clock_.uptime() - kStart));
        if (registrationError) {
            // The state changes before the throw, so a status read by the installer after catching
            // already sees afterFailedRegistration.
            state = afterFailedRegistration;
            throw *registrationError;
        }
        state = afterRegistration;
    }
    void unregisterService(std::function<void(std::exception_ptr)> completion) override {
        // The completion runs synchronously inside this call, not later.
        events.push_back(at("unregister", clock_.uptime() - kStart));
        switch (unregistration) {
        case Unregistration::succeeds:
            // The state changes before the completion runs, so a status read inside the completion
            // sees notRegistered.
            state = Status::notRegistered;
            completion(nullptr);
            // If the installer acted on this second completion, the "enabled: replaced" case would
            // end with this error instead of no error.
            completion(std::make_exception_ptr(HelperServiceRegistrationError("Late", 1, "late")));  // dropped
            break;
        case Unregistration::fails:
            // The state stays as it was. AFailedUnregistrationPassesUnchanged expects exactly this
            // error to reach the caller.
            completion(std::make_exception_ptr(HelperServiceRegistrationError("TestRegistrar", 9, "busy")));
            break;
        // Nothing is called, so the installer can only end by timing out; that case expects about
        // 8 s of virtual time to pass.
        case Unregistration::neverCompletes:
            break;
        }
    }
    void openLoginItems() override { events.push_back(at("openLoginItems", clock_.uptime() - kStart)); }

private:
    const FakeClock& clock_;
};

// Records each call in order, so the tests can check that authorization 77 is freed exactly when
// one was created.
class FakeAuthorizer final : public LegacyHelperAuthorizer {
public:
    bool creates = true;
    std::int32_t rightStatus = 0;
    std::optional<BlessFailure> blessFailure;
    std::vector<std::string> calls;

    std::optional<Reference> create() override {
        calls.push_back("create");
        // When creates is false there is no reference, and so nothing for the installer to free.
        return creates ? std::optional<Reference>(77) : std::nullopt;
    }
    // Any nonzero status is a refusal; the "the right refused" case uses 1.
    std::int32_t copyRight(Reference reference, std::string_view right, std::uint32_t flags) override {
        calls.push_back("copy " + std::to_string(reference) + " " + std::string(right) + " " + std::to_string(flags));
        return rightStatus;
    }
    std::optional<BlessFailure> bless(std::string_view label, Reference reference) override {
        calls.push_back("bless " + std::string(label) + " " + std::to_string(reference));
        return blessFailure;
    }
    // Appears in calls only; the tests expect it once after any successful create.
    void free(Reference reference) override { calls.push_back("free " + std::to_string(reference)); }
};

struct Harness {
    // Members are initialized in declaration order, and clock comes first, so the registrar
    // receives a clock that is already built.
    explicit Harness(Status initial = Status::notRegistered)
        : registrar(std::make_shared<FakeRegistrar>(clock, initial)), authorizer(std::make_shared<FakeAuthorizer>()) {}

    FakeClock clock{kStart};
    std::shared_ptr<FakeRegistrar> registrar;
    std::shared_ptr<FakeAuthorizer> authorizer;
    // The identity the probe answers with; nothing: the application's client
    // asks at a socket where no helper listens.
    std::optional<PrivilegedHelperIdentity> liveHelper;
    TemporaryDirectory directory;
    // The client points at a socket in a fresh temporary directory, uses this process's effective
    // user and runs on the fake clock. With no liveHelper, a probe really tries that socket and
    // fails because no helper is running.
    PrivilegedHelperClient client{HelperEndpoint{directory / "helper.socket", ::geteuid(), &clock}};
    // The times of the probes, from the start.
    std::vector<double> probes;
    // Read through usesModernRegistration each time the installer asks, so a test can choose
    // between the modern and legacy paths.
    bool modern = true;
    // Captures log lines for lines(); the cases compare them in full, so an extra line fails a
    // case.
    ScopedLogCapture log;

    // Each call builds a new installer over the same fakes, so registrar state, probes and logs
    // carry over between calls.
    [[nodiscard]] PrivilegedHelperInstaller installer() {
        PrivilegedHelperInstaller::Services services;
        services.probeIdentity = [this](double timeout) {
            // Every probe the installer makes must ask for a 2 s timeout.
            EXPECT_EQ(timeout, 2.0);
            probes.push_back(clock.uptime() - kStart);
            // A scripted identity wins. Otherwise the real client is asked, which fails when
            // nothing listens at the socket.
            return liveHelper ? *liveHelper : client.helperIdentity(timeout);
        };
        services.registrar = registrar;
        services.legacyAuthorizer = authorizer;
        services.usesModernRegistration = [this] { return modern; };
        services.clock = &clock;
        // The installer looks at the same temporary socket path the client uses, which
        // installation() relies on.
        services.socketPath = client.endpoint().socketPath;
        return PrivilegedHelperInstaller(std::move(services));
    }
    [[nodiscard]] std::vector<std::string> lines() { return log.sink().lines(); }
};

const HelperServiceRegistrationError kNope("TestRegistrar", 7, "nope");

template <typename Action>
std::optional<PrivilegedHelperInstallError> installError(Action&& action) {
    try {
        action();
    } catch (const PrivilegedHelperInstallError& error) {
        return error;
    }
    return std::nullopt;
}

// One log line per failed registration attempt, numbered from 1. With kNope, each line carries its
// domain and code 7.
std::vector<std::string> registrationLines(int count) {
    std::vector<std::string> lines;
    for (int attempt = 1; attempt <= count; ++attempt) {
        lines.push_back("helper_registration attempt=" + std::to_string(attempt) + " domain=TestRegistrar code=7");
    }
    return lines;
}

// A probe that answers ends ensureHelper at once: no registration, no authorization and no log
// line.
TEST(PrivilegedHelperInstaller, ALiveHelperIsUsedAsItIs) {
    Harness harness(Status::enabled);
    harness.liveHelper = kLiveHelper;
    EXPECT_EQ(harness.installer().ensureHelper(), kLiveHelper);
    EXPECT_EQ(harness.registrar->events, std::vector<std::string>{});
    EXPECT_EQ(harness.authorizer->calls, std::vector<std::string>{});
    EXPECT_EQ(harness.lines(), std::vector<std::string>{});
}

TEST(PrivilegedHelperInstaller, ModernInstallationFromEachStatus) {
    struct Case {
        const char* name;
        Status initial;
        std::function<void(FakeRegistrar&)> script;
        std::vector<std::string> events;
        std::vector<std::string> lines;
        std::optional<PrivilegedHelperInstallError> error;
    };
    // Starting from notRegistered or notFound, a failed registration is tried once. From enabled,
    // the old registration is unregistered first and registration is then retried. In the
    // "enabled" case, attempts at 0, 0.25, 1 and 2.5 s are 0.25, 0.75 and 1.5 s apart.
    const std::vector<Case> cases = {
        {"not registered: one registration that fails",
         Status::notRegistered,
         [](FakeRegistrar& r) { r.registrationError = kNope; },
         {"register@0"},
         registrationLines(1),
         PrivilegedHelperInstallError::installFailed("nope")},
        {"not found: the same",
         Status::notFound,
         [](FakeRegistrar& r) {
             r.registrationError = kNope;
             // Staying notFound keeps the status absent, yet still only one registration is made.
             r.afterFailedRegistration = Status::notFound;
         },
         {"register@0"},
         registrationLines(1),
         PrivilegedHelperInstallError::installFailed("nope")},
        {"enabled: unregistered, then four registrations 0.25, 0.75 and 1.5 s apart",
         Status::enabled,
         [](FakeRegistrar& r) { r.registrationError = kNope; },
         {"unregister@0", "register@0", "register@0.25", "register@1", "register@2.5"},
         registrationLines(4),
         PrivilegedHelperInstallError::installFailed("nope")},
        {"enabled: the retries stop once the status is neither absent nor registered",
         Status::enabled,
         [](FakeRegistrar& r) {
             r.registrationError = kNope;
             // Status 7 is neither absent nor registered, so after the first failure there is no
             // retry.
             r.afterFailedRegistration = static_cast<Status>(7);
         },
         {"unregister@0", "register@0"},
         registrationLines(1),
         PrivilegedHelperInstallError::installFailed("nope")},
        {"enabled: the unregistration never completes",
         Status::enabled,
         [](FakeRegistrar& r) { r.unregistration = FakeRegistrar::Unregistration::neverCompletes; },
         {"unregister@0"},
         {},
         PrivilegedHelperInstallError::installFailed("timed out waiting for the previous helper to unregister")},
        {"a failed registration whose status turns enabled is in place",
         Status::notRegistered,
         [](FakeRegistrar& r) {
             r.registrationError = kNope;
             // The registration threw, but the status now reads enabled, so the installation
             // counts as done and no attempt is logged.
             r.afterFailedRegistration = Status::enabled;
         },
         {"register@0"},
         {},
         std::nullopt},
        {"enabled: replaced", Status::enabled, [](FakeRegistrar&) {}, {"unregister@0", "register@0"}, {}, std::nullopt},
        {"requires approval before registering", Status::requiresApproval, [](FakeRegistrar&) {},
         {"openLoginItems@0"}, {}, PrivilegedHelperInstallError(InstallCase::approvalRequired)},
        {"requires approval after registering",
         Status::notFound,
         [](FakeRegistrar& r) { r.afterRegistration = Status::requiresApproval; },
         {"register@0", "openLoginItems@0"},
         {},
         PrivilegedHelperInstallError(InstallCase::approvalRequired)},
        {"requires approval after a failed registration",
         Status::notRegistered,
         [](FakeRegistrar& r) {
             r.registrationError = kNope;
             r.afterFailedRegistration = Status::requiresApproval;
         },
         {"register@0", "openLoginItems@0"},
         {},
         PrivilegedHelperInstallError(InstallCase::approvalRequired)},
        {"an unknown status", static_cast<Status>(7), [](FakeRegistrar&) {}, {}, {},
         PrivilegedHelperInstallError::installFailed("unknown ServiceManagement status")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh harness, so no events, logs or state leak between cases.
        Harness harness(c.initial);
        c.script(*harness.registrar);
        const double begin = harness.clock.uptime();
        EXPECT_EQ(installError([&] { harness.installer().installModernHelper(); }), c.error);
        EXPECT_EQ(harness.registrar->events, c.events);
        EXPECT_EQ(harness.lines(), c.lines);
        // Only the unregistration timeout is timed: about 8 s of virtual time, within 0.06 s.
        if (c.error && c.error->detail() == "timed out waiting for the previous helper to unregister") {
            EXPECT_NEAR(harness.clock.uptime() - begin, 8.0, 0.06);
        }
    }
}

// An unregistration that completes with an error ends the installation with that same registration
// error, not an install error, and no registration follows.
TEST(PrivilegedHelperInstaller, AFailedUnregistrationPassesUnchanged) {
    Harness harness(Status::enabled);
    harness.registrar->unregistration = FakeRegistrar::Unregistration::fails;
    try {
        harness.installer().installModernHelper();
        ADD_FAILURE() << "installed";
    } catch (const HelperServiceRegistrationError& error) {
        EXPECT_EQ(error, HelperServiceRegistrationError("TestRegistrar", 9, "busy"));
    }
    EXPECT_EQ(harness.registrar->events, std::vector<std::string>{"unregister@0"});
}

// The wait after a registration: probes 0.2 s apart while the registration is
// enabled, each failed probe logged with its error's type and case (10: no
// helper is running), until 8 s have passed.
TEST(PrivilegedHelperInstaller, TheWaitEndsWithTheHelperOrAfterEightSeconds) {
    {
        Harness harness(Status::enabled);
        // An enabled registration with nothing answering ends with helperDidNotStart.
        EXPECT_EQ(installError([&] { (void)harness.installer().waitForModernHelper(*harness.registrar); }),
                  PrivilegedHelperInstallError(InstallCase::helperDidNotStart));
        ASSERT_FALSE(harness.probes.empty());
        // Probing starts at once and repeats every 0.2 s (0, 0.2, 0.4, …) with no probe after 8 s.
        // The clock stops between 8 and 8.2 s.
        EXPECT_EQ(harness.probes.front(), 0.0);
        for (std::size_t i = 1; i < harness.probes.size(); ++i) {
            EXPECT_NEAR(harness.probes[i] - harness.probes[i - 1], 0.2, 1e-9) << i;
        }
        EXPECT_LT(harness.probes.back(), 8.0 + 1e-9);
        EXPECT_GE(harness.clock.uptime() - kStart, 8.0);
        EXPECT_LT(harness.clock.uptime() - kStart, 8.0 + 0.2 + 1e-9);
        // Every failed probe logs one line with code 10.
        EXPECT_EQ(harness.lines(),
                  std::vector<std::string>(harness.probes.size(),
                                           "helper_identity domain=TarnelDirect.PrivilegedHelperClientError code=10"));
    }
    // Without an enabled registration the wait never probes. Absence ends in an install failure,
    // approval in approvalRequired, and an unnamed status such as -7 in the unknown-status
    // failure.
    const struct {
        const char* name;
        Status status;
        std::optional<PrivilegedHelperInstallError> error;
    } others[] = {
        {"not registered throughout", Status::notRegistered,
         PrivilegedHelperInstallError::installFailed("ServiceManagement registration did not become active")},
        {"not found throughout", Status::notFound,
         PrivilegedHelperInstallError::installFailed("ServiceManagement registration did not become active")},
        {"requires approval", Status::requiresApproval, PrivilegedHelperInstallError(InstallCase::approvalRequired)},
        {"unknown", static_cast<Status>(-7),
         PrivilegedHelperInstallError::installFailed("unknown ServiceManagement status")},
    };
    for (const auto& c : others) {
        SCOPED_TRACE(c.name);
        Harness harness(c.status);
        EXPECT_EQ(installError([&] { (void)harness.installer().waitForModernHelper(*harness.registrar); }), c.error);
        EXPECT_EQ(harness.probes, std::vector<double>{}) << "probed without an enabled registration";
    }
    {
        Harness harness(Status::enabled);
        harness.liveHelper = kLiveHelper;
        // A helper that answers on the first probe, at 0, ends the wait with its identity.
        EXPECT_EQ(harness.installer().waitForModernHelper(*harness.registrar), kLiveHelper);
        EXPECT_EQ(harness.probes, std::vector<double>{0.0});
    }
}

TEST(PrivilegedHelperInstaller, ANewHelperIsRegisteredAndAwaited) {
    Harness harness(Status::notFound);
    harness.registrar->afterRegistration = Status::enabled;
    // The first probe finds nothing; the helper is live by the wait.
    PrivilegedHelperInstaller::Services services;
    int probes = 0;
    // The first probe is ensureHelper's check before installing. It times out, which is logged as
    // code 4 below. The next probe, made during the wait, finds the helper.
    services.probeIdentity = [&](double) {
        if (probes++ == 0) throw PrivilegedHelperClientError(PrivilegedHelperClientError::Case::timedOut);
        return kLiveHelper;
    };
    services.registrar = harness.registrar;
    services.legacyAuthorizer = harness.authorizer;
    services.usesModernRegistration = [] { return true; };
    services.clock = &harness.clock;
    EXPECT_EQ(PrivilegedHelperInstaller(services).ensureHelper(), kLiveHelper);
    // From notFound there is no unregistration, only one registration.
    EXPECT_EQ(harness.registrar->events, std::vector<std::string>{"register@0"});
    EXPECT_EQ(harness.lines(),
              std::vector<std::string>{"helper_identity domain=TarnelDirect.PrivilegedHelperClientError code=4"});
}

// Each path that created authorization 77 frees it exactly once, as the last call, whether bless
// succeeded or failed. When creation fails there is nothing to free.
TEST(PrivilegedHelperInstaller, LegacyInstallationReleasesEveryAuthorizationItMade) {
    const std::string copy = "copy 77 com.apple.ServiceManagement.blesshelper 19";
    const std::string bless = "bless app.tarnel.direct.helper 77";
    struct Case {
        const char* name;
        std::function<void(FakeAuthorizer&)> script;
        std::vector<std::string> calls;
        std::optional<PrivilegedHelperInstallError> error;
    };
    const std::vector<Case> cases = {
        {"blessed", [](FakeAuthorizer&) {}, {"create", copy, bless, "free 77"}, std::nullopt},
        {"no authorization", [](FakeAuthorizer& a) { a.creates = false; }, {"create"},
         PrivilegedHelperInstallError(InstallCase::authorizationFailed)},
        {"the right refused", [](FakeAuthorizer& a) { a.rightStatus = 1; }, {"create", copy, "free 77"},
         PrivilegedHelperInstallError(InstallCase::authorizationFailed)},
        {"bless fails without an error",
         [](FakeAuthorizer& a) { a.blessFailure = LegacyHelperAuthorizer::BlessFailure{}; },
         {"create", copy, bless, "free 77"},
         PrivilegedHelperInstallError::installFailed("SMJobBless failed")},
        {"bless fails with the system's error",
         [](FakeAuthorizer& a) { a.blessFailure = LegacyHelperAuthorizer::BlessFailure{"The job is invalid."}; },
         {"create", copy, bless, "free 77"},
         PrivilegedHelperInstallError::installFailed("The job is invalid.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        c.script(*harness.authorizer);
        EXPECT_EQ(installError([&] { harness.installer().installLegacyHelper(); }), c.error);
        EXPECT_EQ(harness.authorizer->calls, c.calls);
    }
}

// With modern registration off, the legacy path creates an authorization and never touches the
// registrar. Since nothing answers, the wait runs its full 8 s. Probe 0 is the check before
// installing, so probes 1 and 2 measure the wait's 0.2 s spacing.
TEST(PrivilegedHelperInstaller, TheLegacyPathIsTakenWhereTheSystemNeedsIt) {
    Harness harness;
    harness.modern = false;
    EXPECT_EQ(installError([&] { (void)harness.installer().ensureHelper(); }),
              PrivilegedHelperInstallError(InstallCase::helperDidNotStart));
    EXPECT_EQ(harness.authorizer->calls.front(), "create");
    EXPECT_EQ(harness.registrar->events, std::vector<std::string>{});
    EXPECT_GE(harness.clock.uptime() - kStart, 8.0);
    EXPECT_LT(harness.clock.uptime() - kStart, 8.0 + 0.2 + 1e-9);
    EXPECT_NEAR(harness.probes.at(2) - harness.probes.at(1), 0.2, 1e-9);
}

// Whether a helper that does not answer is installed: any registration says
// so; without one, anything at the socket's path is what a helper left.
// Nothing is registered or changed to find out.
TEST(PrivilegedHelperInstaller, AHelperIsInstalledUnlessNeitherItsRegistrationNorItsSocketIsThere) {
    // With notFound, anything at the path, socket or plain file, reads as staleSocket. Any other
    // known status reads as registered whatever is at the path. Unknown and unnamed statuses read
    // as registrationUnknown.
    enum class AtPath { nothing, socket, file };
    const struct {
        Status status;
        AtPath atPath;
        HelperInstallation installation;
    } cases[] = {
        {Status::notFound, AtPath::nothing, HelperInstallation::none},
        {Status::notFound, AtPath::socket, HelperInstallation::staleSocket},
        {Status::notFound, AtPath::file, HelperInstallation::staleSocket},
        {Status::notRegistered, AtPath::nothing, HelperInstallation::registered},
        {Status::enabled, AtPath::nothing, HelperInstallation::registered},
        {Status::enabled, AtPath::socket, HelperInstallation::registered},
        {Status::requiresApproval, AtPath::nothing, HelperInstallation::registered},
        {Status::unknown, AtPath::nothing, HelperInstallation::registrationUnknown},
        {static_cast<Status>(7), AtPath::nothing, HelperInstallation::registrationUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "status " << static_cast<int>(c.status) << ", at the path "
                                          << static_cast<int>(c.atPath));
        Harness harness(c.status);
        const std::filesystem::path& socket = harness.client.endpoint().socketPath;
        if (c.atPath == AtPath::socket) {
            // A socket nobody listens on any more.
            const UniqueFd left(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Copying one byte less than sun_path keeps the terminating zero, since the address
            // was zero-initialized. The temporary path must fit in sun_path.
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(::bind(left.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        } else if (c.atPath == AtPath::file) {
            // An empty regular file counts as something a helper left, just like a socket.
            files::writeAtomically(socket, "");
        }
        EXPECT_EQ(harness.installer().installation(), c.installation);
        EXPECT_EQ(harness.registrar->events, std::vector<std::string>{});
        // Asking about the installation must neither call the registrar nor change its status.
        EXPECT_EQ(harness.registrar->state, c.status);
    }
}

// A start the helper refuses reads the same answer from files alone: the
// units' files in their folder, then the socket's path.
TEST(PrivilegedHelperInstaller, WhatIsInstalledReadFromFilesAlone) {
    // Either unit file in the unit folder means registered, whatever is at the socket path. The
    // socket path alone means staleSocket, and neither means none.
    const struct {
        std::vector<std::string> present;
        HelperInstallation installation;
    } cases[] = {
        {{}, HelperInstallation::none},
        {{"units/helper.service"}, HelperInstallation::registered},
        {{"units/helper.socket"}, HelperInstallation::registered},
        {{"units/helper.socket", "run/helper.socket"}, HelperInstallation::registered},
        {{"run/helper.socket"}, HelperInstallation::staleSocket},
        // The unit folder is a file: its entries cannot be looked at.
        {{"units"}, HelperInstallation::registrationUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.present.size() << " present, first "
                                          << (c.present.empty() ? "" : c.present.front()));
        TemporaryDirectory directory;
        std::filesystem::create_directory(directory / "run");
        // The unit folder is made only when "units" is not itself to be written as a file by the
        // loop below.
        if (std::find(c.present.begin(), c.present.end(), "units") == c.present.end()) {
            std::filesystem::create_directory(directory / "units");
        }
        // Each present entry is written as an empty file; only its existence matters.
        for (const std::string& name : c.present) files::writeAtomically(directory / name, "");
        EXPECT_EQ(PrivilegedHelperInstaller::installationFromFiles(directory / "units",
                                                                   {"helper.service", "helper.socket"},
                                                                   directory / "run" / "helper.socket"),
                  c.installation);
    }
}

TEST(PrivilegedHelperInstaller, MessagesOfTheErrors) {
    // An install failure's message is the fixed prefix followed by its detail.
    EXPECT_EQ(PrivilegedHelperInstallError::installFailed("nope").message(), failed("nope"));
    EXPECT_EQ(PrivilegedHelperInstallError(InstallCase::approvalRequired).message(), kApproval);
    EXPECT_EQ(PrivilegedHelperInstallError(InstallCase::authorizationFailed).message(),
              "Administrator approval is required once to install the Tarnel Direct helper.");
    EXPECT_EQ(PrivilegedHelperInstallError(InstallCase::helperDidNotStart).message(),
              "The privileged helper was installed but did not start.");
    EXPECT_EQ(PrivilegedHelperInstallError(InstallCase::helperDidNotStart).typeName(),
              "TarnelDirect.PrivilegedHelperInstallError");
}

}  // namespace
}  // namespace tarnel::testing
