/*
 * Checks that accountPortalUserAgentProduct builds the token "TarnelDirect/<version>" from a
 * property list's CFBundleShortVersionString string, and falls back to "TarnelDirect/unknown" in
 * every other case. Each case writes a small plist into one temporary directory and pairs its path
 * with the expected token. The fallbacks cover an integer value, an absent key, a value holding an
 * XML-escaped newline, no path at all, and a path where no file was written.
 */
#include "app/portal/account_portal_engine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/base/files.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel {
namespace {

TEST(AccountPortalUserAgent, NamesTheBundleVersion) {
    testing::TemporaryDirectory directory;
    // Wraps one dict entry in a whole plist document, writes it, and returns its path.
    const auto plist = [&](const std::string& name, const std::string& entry) {
        const auto path = directory / name;
        files::writeAtomically(path,
                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                               "<plist version=\"1.0\"><dict>" +
                                   entry + "</dict></plist>\n");
        // Returning an optional lets written files, no path and a missing file share one case
        // type.
        return std::optional(path);
    };
    const std::pair<std::optional<std::filesystem::path>, std::string> cases[] = {
        {plist("version.plist", "<key>CFBundleShortVersionString</key><string>1.4.2</string>"),
         "TarnelDirect/1.4.2"},
        {plist("integer.plist", "<key>CFBundleShortVersionString</key><integer>14</integer>"),
         "TarnelDirect/unknown"},
        {plist("absent.plist", "<key>CFBundleVersion</key><string>7</string>"), "TarnelDirect/unknown"},
        {plist("newline.plist", "<key>CFBundleShortVersionString</key><string>1.4&#10;X-Injected: 1</string>"),
         "TarnelDirect/unknown"},
        {std::nullopt, "TarnelDirect/unknown"},
        {directory / "missing.plist", "TarnelDirect/unknown"},
    };
    for (const auto& [path, expected] : cases) {
        // The streamed text names the failing case; a case with no path is labelled instead.
        EXPECT_EQ(accountPortalUserAgentProduct(path), expected) << (path ? path->string() : "no property list");
    }
}

}  // namespace
}  // namespace tarnel
