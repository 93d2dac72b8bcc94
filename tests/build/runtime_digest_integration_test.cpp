// The runtime that the application bundle seals is signed only while its
// bytes are the pinned ones. Configuring checks the runtime's digest once and
// then again only when the file's size or time changes; a file swapped after
// that, keeping both, is caught by the signing step itself, which is given
// the pinned digest (cmake/SingBoxRuntime.cmake). The test configures the
// small project in tests/fixtures/runtime-digest (the checkout's cmake/ with
// this build's signing tool: nothing is compiled) against a copy of the
// runtime, and builds the bundle's signed copy after the copy's bytes changed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/digest.hpp"
#include "common/base/files.hpp"
#include "common/process/bounded_command_runner.hpp"
#include "tests/common/process_test_support.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

// Runs cmake with the runtime cache at `cache`.
BoundedCommandResult cmake(const fs::path& cache, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"TARNEL_RUNTIME_CACHE=" + cache.string(), TARNEL_CMAKE_COMMAND});
    return BoundedCommandRunner::run(BoundedCommandInvocation{"/usr/bin/env", std::move(arguments)},
                                     BoundedCommandStreams{std::string(), true}, 1 << 20, withinSeconds(300.0));
}

// Writes `byte` at `offset` of the file in place and gives it back the times
// it had: the same size, the same modification time.
void putByteKeepingTimes(const fs::path& file, std::size_t offset, char byte) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string bytes = readText(file);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = byte;
    files::writeAtomically(file, bytes, 0755);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(RuntimeDigest, ARuntimeSwappedAfterConfiguringFailsTheSigningOfTheBundlesCopy) {
    const TemporaryDirectory scratch;
    const fs::path cache = scratch / "cache";
    const fs::path runtime = cache / ("sing-box-" TARNEL_REAL_SING_BOX_VERSION) / "sing-box";
    fs::create_directories(runtime.parent_path());
    fs::copy_file(realRuntime(), runtime);
    const std::string pinned = sha256Hex(readText(runtime));
    const fs::path build = scratch / "build";
    const BoundedCommandResult configured =
        cmake(cache, {"-S", (fs::path(TARNEL_TEST_FIXTURES) / "runtime-digest").string(), "-B", build.string(), "-G",
                      "Ninja", "-DTARNEL_CHECKOUT=" + std::string(TARNEL_SOURCE_DIR),
                      "-DTARNEL_CODESIGN_TOOL=" + std::string(TARNEL_CODESIGN_TOOL)});
    ASSERT_EQ(configured.terminationStatus, 0) << configured.output;

    // One byte in the middle changed: what configuring checked no longer holds.
    const std::size_t middle = static_cast<std::size_t>(fs::file_size(runtime)) / 2;
    const char original = readText(runtime)[middle];
    putByteKeepingTimes(runtime, middle, static_cast<char>(original ^ 0x5a));
    const std::string swapped = sha256Hex(readText(runtime));
    const fs::path signedCopy = build / "signed" / "sing-box-runtime";
    const BoundedCommandResult refused = cmake(cache, {"--build", build.string(), "--target", "sing-box-runtime_signed"});
    EXPECT_NE(refused.terminationStatus, 0) << refused.output;
    EXPECT_NE(refused.output.find("The executable \"" + runtime.string() + "\" has the SHA-256 " + swapped +
                                  ", not the expected " + pinned),
              std::string::npos)
        << refused.output;
    EXPECT_FALSE(fs::exists(signedCopy)) << "a runtime that is not the pinned one was signed";

    // The pinned bytes again, at the same size and time: signed.
    putByteKeepingTimes(runtime, middle, original);
    const BoundedCommandResult signedAgain =
        cmake(cache, {"--build", build.string(), "--target", "sing-box-runtime_signed"});
    EXPECT_EQ(signedAgain.terminationStatus, 0) << signedAgain.output;
    EXPECT_TRUE(fs::is_regular_file(signedCopy));
}

}  // namespace
}  // namespace tarnel::testing
