#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/clock.hpp"

// The one place where the configuration document that the application writes
// and the helper validates (the macOS runtime's form) becomes the form that
// the runtime of this host runs, just before it is launched. Every difference
// between the macOS runtime and the stock Linux release of sing-box is handled
// here and nowhere else:
//
// - uTLS. A runtime built without the "with_utls" tag refuses every `utls`
//   object ("uTLS is not included in this build, rebuild with -tags
//   with_utls"). For such a runtime each `utls` object of a TLS block is
//   dropped, so the connection presents the runtime's own ClientHello, and
//   the start says so in one line. Reality (which needs uTLS) and the naive
//   outbound (which needs "with_naive_outbound") are left as written: the
//   runtime refuses them with its own text and the start fails closed.
// - The TUN interface's name. The Linux runtime names its device "tunN"
//   unless the inbound sets `interface_name`, while the helper waits for a
//   new "utunN" interface; the TUN inbound is given the free utun name the
//   launch chose.
//
// The TUN inbound's `dns_mode` stays: the Linux runtime knows it and, with
// "hijack", answers the tunnel's DNS address from the configured resolver.
namespace tarnel::RuntimeForm {

// What `sing-box version` says about a runtime.
struct RuntimeFeatures {
    std::string version;         // "1.14.4"
    std::set<std::string> tags;  // its build tags: "with_quic", "with_gvisor", ...

    [[nodiscard]] bool has(std::string_view tag) const { return tags.contains(std::string(tag)); }

    friend bool operator==(const RuntimeFeatures&, const RuntimeFeatures&) = default;
};

inline constexpr std::string_view utlsTag = "with_utls";

// Reads the output of `sing-box version`: a first line "sing-box version V"
// and a line "Tags: a,b,c" (no such line: no tags). Nothing for any other text.
[[nodiscard]] std::optional<RuntimeFeatures> parseVersionOutput(std::string_view output);

// How long `sing-box version` may run, and the most output that is read.
inline constexpr double versionQueryTimeout = 5.0;
inline constexpr std::int64_t versionOutputLimit = 65536;

// The features of the runtime file at `runtime`, by running it with the one
// argument "version" (bounded by versionQueryTimeout and, when given, by
// `checkpoint`, whose errors pass unchanged; both on `clock`). Nothing when it cannot be run,
// does not exit 0 or prints another text. Known answers are kept for the
// life of the process per file identity (device, inode, size, modification
// and change times), so a runtime is asked once.
[[nodiscard]] std::optional<RuntimeFeatures> featuresOf(
    const std::filesystem::path& runtime, const std::function<void(double uptime)>& checkpoint = {},
    const Clock& clock = SystemClock::shared());

// What the launch knows beside the document.
struct Launch {
    // The runtime's features; nothing when they are unknown, and then the
    // document's TLS blocks are left as written (the runtime judges them).
    std::optional<RuntimeFeatures> features;
    // The name a TUN inbound without `interface_name` is given.
    std::optional<std::string> tunnelInterfaceName;
};

struct Form {
    // The document to launch: byte for byte the one given when nothing had to
    // change, otherwise written again in the builder's pretty form.
    std::string configuration;
    // The tags of the outbounds whose `utls` was dropped, in document order.
    std::vector<std::string> outboundsWithoutUTLS;
};

// The runtime's form of a validated document (see above). Throws
// json::JsonError when the text is not a JSON object.
[[nodiscard]] Form runtimeForm(std::string_view document, const Launch& launch);

// The one log line of a start whose outbounds lost their `utls`; nothing
// when none did.
[[nodiscard]] std::optional<std::string> notice(const Form& form, const Launch& launch);

}  // namespace tarnel::RuntimeForm
