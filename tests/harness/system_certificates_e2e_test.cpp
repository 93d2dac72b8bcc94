// A child's own system certificate store (standins/system-certificates):
// the child sees the test's authority as the one file of /etc/ssl/certs and
// no variable that points elsewhere, while the machine's store stays as it
// was. Root: only root makes a mount namespace.

#include "tests/support/system_certificates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/files.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::testing {
namespace {

using SystemCertificatesE2E = NamespaceTest;

// Runs the arguments through /usr/bin/env, so leading NAME=VALUE words set variables for the
// command that follows them; standard error joins the output, which is capped at 1 << 20 bytes (1
// MiB), and the callback throws once the runner reports an uptime more than 30 s past the start.
BoundedCommandResult run(std::vector<std::string> arguments) {
    const double end = SystemClock::shared().uptime() + 30.0;
    BoundedCommandStreams streams;
    streams.standardErrorToOutput = true;
    return BoundedCommandRunner::run(BoundedCommandInvocation{"/usr/bin/env", std::move(arguments)}, streams, 1 << 20,
                                     [&](double uptime) {
                                         if (uptime > end) throw std::runtime_error("the child ran for 30 s");
                                     });
}

// Collects only the top-level names of one directory, not recursing. A set is used so that the
// comparison before and after ignores the order the directory iterator yields them in.
std::set<std::string> entries(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
    return names;
}

TEST_F(SystemCertificatesE2E, TheChildTrustsOnlyTheAuthorityAndTheMachinesStoreStaysAsItWas) {
    if (IsSkipped()) return;
    // Both the listing and the bundle are taken before the child runs, so the checks at the end
    // show that the child's private view never reached the machine's store.
    const std::set<std::string> machineStore = entries("/etc/ssl/certs");
    const auto machineBundle = files::readIfExists("/etc/ssl/certs/ca-certificates.crt");
    const TestCertificateAuthority authority;

    // Both variables are set to places that do not exist before the wrapper starts. The shell's
    // ${VAR-word} gives the word only when VAR is unset, so the expected "no file no folder" holds
    // only if the wrapper removed both.
    const BoundedCommandResult result =
        run({"SSL_CERT_FILE=/nonexistent/file", "SSL_CERT_DIR=/nonexistent", TARNEL_SYSTEM_CERTIFICATES,
             authority.certificateFile().string(), "/bin/sh", "-c",
             "ls -A /etc/ssl/certs; cat /etc/ssl/certs/ca-certificates.crt; "
             "echo \"${SSL_CERT_FILE-no file} ${SSL_CERT_DIR-no folder}\""});
    EXPECT_EQ(result.terminationStatus, 0) << result.output;
    // The output must be ls's single entry, then the bundle byte for byte as the authority's PEM,
    // then the variables line. Any other certificate or entry in the child's view would show up
    // here.
    EXPECT_EQ(result.output, "ca-certificates.crt\n" + authority.certificatePEM() + "no file no folder\n");

    EXPECT_EQ(entries("/etc/ssl/certs"), machineStore);
    EXPECT_EQ(files::readIfExists("/etc/ssl/certs/ca-certificates.crt"), machineBundle);
}

TEST_F(SystemCertificatesE2E, RefusesAFileWithoutACertificate) {
    if (IsSkipped()) return;
    const TemporaryDirectory directory;
    // The file holds text but no PEM block. The wrapper must refuse it with status 2 and one error
    // line naming the file, without running /bin/true.
    files::writeAtomically(directory / "empty.pem", "not a certificate\n");
    const BoundedCommandResult result =
        run({TARNEL_SYSTEM_CERTIFICATES, (directory / "empty.pem").string(), "/bin/true"});
    EXPECT_EQ(result.terminationStatus, 2);
    EXPECT_EQ(result.output,
              "tarnel-system-certificates: " + (directory / "empty.pem").string() + " holds no PEM certificate\n");
}

}  // namespace
}  // namespace tarnel::testing
