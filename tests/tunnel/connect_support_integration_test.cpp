// Removing the application's runtime files, and the disconnect that removes
// the tunnel configuration only once the helper has let the tunnel go.

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/tunnel/connect_support.hpp"
#include "app/tunnel/tunnel_runtime_files.hpp"
#include "common/base/files.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tunnel/fake_helper.hpp"

namespace tarnel::testing {
namespace {

namespace fs = std::filesystem;

// removeFile accepts a missing file and a missing parent directory alike, so removing twice is
// harmless.
TEST(TunnelRuntimeFiles, RemovesAFileAndIgnoresOneThatIsGone) {
    TemporaryDirectory directory;
    const fs::path file = directory / "tun-config-3F2504E0-4F89-11D3-9A0C-0305E82C3301.json";
    files::writeAtomically(file, "{}");
    TunnelRuntimeFiles::removeFile(file);
    EXPECT_FALSE(fs::exists(file));
    TunnelRuntimeFiles::removeFile(file);
    TunnelRuntimeFiles::removeFile(directory / "missing" / "tun-config.json");
    // A directory is no runtime file: it stays with what it holds.
    fs::create_directory(directory / "folder");
    files::writeAtomically(directory / "folder" / "kept", "x");
    // The call on a directory throws nothing and leaves everything below it in place.
    TunnelRuntimeFiles::removeFile(directory / "folder");
    EXPECT_TRUE(fs::exists(directory / "folder" / "kept"));
}

TEST(TunnelRuntimeFiles, TakingAFileReadsItAndRemovesItAlsoWhenItCannotBeRead) {
    TemporaryDirectory directory;
    const fs::path path = directory / "tun-config-3F2504E0-4F89-11D3-9A0C-0305E82C3301.json";
    const struct {
        const char* name;
        std::function<void()> place;
        std::string outcome;  // the bytes, or the failure's message
    } cases[] = {
        {"a file", [&] { files::writeAtomically(path, "{\"log\":{}}"); }, "{\"log\":{}}"},
        {"a FIFO in its place", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "read " + path.string() + ": Invalid argument"},
        {"nothing", [] {}, "read " + path.string() + ": No such file or directory"},
    };
    // The cases run in order on one path. The FIFO can be made only because the first case's take
    // removed the file, and the last case needs the FIFO removed in turn.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        row.place();
        std::string taken;
        // failureOf yields "no error" when the call throws nothing; the comparison then uses the
        // bytes taken instead of a failure message.
        const std::string failure = failureOf([&] { taken = TunnelRuntimeFiles::takeFile(path); });
        EXPECT_EQ(failure == "no error" ? taken : failure, row.outcome);
        // In every case, even after a failed read, nothing is left at the path.
        EXPECT_FALSE(files::entryExists(path));
    }
}

TEST(TunnelRuntimeFiles, RemovesTheConfigurationOnlyAfterTheHelperDisconnected) {
    TemporaryDirectory directory;
    const fs::path configuration = directory / "tun-config.json";
    files::writeAtomically(configuration, "{}");
    {
        FakeHelper helper;
        // A helper that never answers, with 0.3 as the call's limit, makes the disconnect fail as
        // not answered in time, and the file stays.
        helper.answer(Protocol::selector::disconnectTunnel, Answer::silence());
        EXPECT_EQ(failureOf([&] {
                      TunnelRuntimeFiles::disconnectHelperAndRemoveConfiguration(
                          PrivilegedHelperClient(helper.endpoint()), configuration, 0.3);
                  }),
                  "The privileged helper did not respond in time.");
        EXPECT_TRUE(fs::exists(configuration));
    }
    {
        FakeHelper helper;
        // The helper's refusal surfaces with its error text unchanged, and the configuration is
        // kept; this call uses the default limit.
        helper.answer(Protocol::selector::disconnectTunnel,
                      Answer::reply({{"ok", false}, {"error", std::string("pfctl failed")}}));
        EXPECT_EQ(failureOf([&] {
                      TunnelRuntimeFiles::disconnectHelperAndRemoveConfiguration(
                          PrivilegedHelperClient(helper.endpoint()), configuration);
                  }),
                  "pfctl failed");
        EXPECT_TRUE(fs::exists(configuration));
    }
    FakeHelper helper;
    helper.answer(Protocol::selector::disconnectTunnel, Answer::reply({{"ok", true}}));
    // Only an answer with ok true lets the file be removed.
    TunnelRuntimeFiles::disconnectHelperAndRemoveConfiguration(PrivilegedHelperClient(helper.endpoint()),
                                                               configuration, 0.3);
    EXPECT_FALSE(fs::exists(configuration));
    // No version pre-check goes first.
    EXPECT_EQ(helper.selectors(), std::vector<std::vector<std::string>>{{"disconnectTunnelWithReply:"}});
}

TEST(TunnelRuntimeFiles, TheDisconnectWithoutAPathRemovesTheFixedTunnelConfiguration) {
    TemporaryDirectory directory;
    // The old value is kept so it can be restored at the end, where unsetenv takes the place of
    // setenv if there was none.
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_DATA_HOME", directory.path().c_str(), 1);
    // The runtime files live in the application's directory under XDG_DATA_HOME, which the
    // expected paths below name.
    TunnelRuntimeFiles::createDirectory();
    const fs::path configuration = directory / "Tarnel Direct" / "tun-config.json";
    const fs::path proxy = directory / "Tarnel Direct" / "proxy-config.json";
    TunnelRuntimeFiles::writeConfigurationFile(configuration, "{}");
    // The proxy configuration is written too, to show that the disconnect removes only the tunnel
    // configuration.
    TunnelRuntimeFiles::writeConfigurationFile(proxy, "{}");
    {
        FakeHelper helper;
        helper.answer(Protocol::selector::disconnectTunnel,
                      Answer::reply({{"ok", false}, {"error", std::string("pfctl failed")}}));
        EXPECT_EQ(failureOf([&] {
                      TunnelRuntimeFiles::disconnectHelperAndRemoveConfiguration(
                          PrivilegedHelperClient(helper.endpoint()));
                  }),
                  "pfctl failed");
        // A refused disconnect keeps the fixed tunnel configuration, just as it keeps a given
        // path.
        EXPECT_TRUE(fs::exists(configuration));
    }
    FakeHelper helper;
    helper.answer(Protocol::selector::disconnectTunnel, Answer::reply({{"ok", true}}));
    // Here 0.3 is the limit, passed without a path.
    TunnelRuntimeFiles::disconnectHelperAndRemoveConfiguration(PrivilegedHelperClient(helper.endpoint()), 0.3);
    EXPECT_FALSE(fs::exists(configuration));
    EXPECT_TRUE(fs::exists(proxy));
    if (previous) {
        ::setenv("XDG_DATA_HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace tarnel::testing
