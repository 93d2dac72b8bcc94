/*
 * Reads back and deletes the tunnel's runtime files, and sorts startup errors into those charged
 * to one candidate route and those that end the whole attempt. takeFile removes the file whatever
 * the read does. The disconnect variants remove the configuration only after the helper's
 * disconnect returns, so a thrown disconnect leaves it in place. The exception_ptr classifier
 * rethrows to reach the typed one.
 */
#include "app/tunnel/connect_support.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "app/tunnel/tunnel_runtime_files.hpp"
#include "common/base/error.hpp"
#include "common/base/files.hpp"
#include "common/contract/tailscale_compatibility_error.hpp"
#include "common/process/cancellation_error.hpp"

namespace tarnel {

namespace TunnelRuntimeFiles {

void removeFile(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    // The error_code overload turns any failure into silence instead of a throw, which keeps the
    // function noexcept.
    std::filesystem::remove(path, ignored);
}

std::string takeFile(const std::filesystem::path& path) {
    std::optional<std::string> bytes;
    try {
        bytes = files::readIfExists(path);
    } catch (const std::exception&) {
        // Removed before rethrowing, so a failed read leaves no configuration behind either.
        removeFile(path);
        throw;
    }
    removeFile(path);
    // No bytes means no file; that is reported as ENOENT, after the removal above.
    if (!bytes) throw SystemError("read " + path.string(), ENOENT);
    return std::move(*bytes);
}

void disconnectHelperAndRemoveConfiguration(const PrivilegedHelperOperations& helper,
                                            const std::filesystem::path& configuration, double timeout) {
    helper.disconnectTunnel(timeout, false);
    removeFile(configuration);
}

void disconnectHelperAndRemoveConfiguration(const PrivilegedHelperOperations& helper, double timeout) {
    disconnectHelperAndRemoveConfiguration(helper, tunnelConfigurationURL(), timeout);
}

}  // namespace TunnelRuntimeFiles

namespace TunnelStartupErrors {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` contains `word` (ASCII lower case) in any letter case.
// Lower-casing the whole text as Unicode would add no match: no character but
// the ASCII letters lowers to "c", "a", "n", "e" or "l", and none to "-" or a
// digit.
bool containsIgnoringCase(std::string_view text, std::string_view word) {
    // Only the text's characters are lowered, so `word` must already be lower case: "User
    // Cancelled" matches "cancel".
    const auto found = std::search(text.begin(), text.end(), word.begin(), word.end(),
                                   [](char a, char b) { return asciiLower(a) == b; });
    return found != text.end();
}

}  // namespace

bool isCandidateFailure(const std::exception& error) {
    if (dynamic_cast<const CancellationError*>(&error) != nullptr) return false;
    if (dynamic_cast<const TailscaleCompatibilityError*>(&error) != nullptr) return false;
    if (const auto* client = dynamic_cast<const PrivilegedHelperClientError*>(&error)) {
        // A helperRejected error reading "Operation CANCELED" counts as no candidate failure, and
        // so does a timedOut one.
        return client->errorCase() == PrivilegedHelperClientError::Case::helperRejected &&
               !containsIgnoringCase(client->helperMessage(), "cancel");
    }
    const std::string description = errorMessage(error);
    return !containsIgnoringCase(description, "cancel") && !containsIgnoringCase(description, "-128");
}

bool isCandidateFailure(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return isCandidateFailure(error);
    } catch (...) {
        // A thrown non-exception is judged by its message text, like any other error.
        return isCandidateFailure(std::runtime_error(errorMessage(failure)));
    }
}

}  // namespace TunnelStartupErrors

}  // namespace tarnel
