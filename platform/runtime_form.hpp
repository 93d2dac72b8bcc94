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
#include "common/base/error.hpp"

// The one place where the configuration document that the application writes
// and the helper validates (the macOS runtime's form) becomes the form that
// the runtime of this host runs, just before it is launched:
//
// - What the runtime lacks. A TLS block with `utls` promises a browser's
//   ClientHello (Reality needs it too), which only a runtime built with the
//   "with_utls" tag presents. No field is dropped to make a runtime without
//   it start: runtimeForm refuses the document (RuntimeFeatureMissing, which
//   names the outbound's kind), and the start fails closed. An outbound that
//   the runtime leaves out as a whole (the naive outbound without
//   "with_naive_outbound") is refused by the runtime itself, in words that
//   name it.
// - The TUN interface's name. The Linux runtime names its device "tunN"
//   unless the inbound sets `interface_name`, while the helper waits for a
//   new "utunN" interface; the TUN inbound is given the free utun name the
//   launch chose.
//
// Nothing else changes: the TUN inbound's `dns_mode` and every TLS block stay
// as written.
namespace tarnel::RuntimeForm {

// What `sing-box version` says about a runtime.
struct RuntimeFeatures {
    std::string version;         // "1.14.1"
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
    // document is launched as written (the runtime judges it).
    std::optional<RuntimeFeatures> features;
    // The name a TUN inbound without `interface_name` is given.
    std::optional<std::string> tunnelInterfaceName;
};

// The first outbound, in document order, that asks for a TLS fingerprint of
// a runtime built without uTLS: nothing is launched. Its message is the
// user's; logLine() the one line the start logs.
class RuntimeFeatureMissing final : public Error {
public:
    RuntimeFeatureMissing(std::string runtimeVersion, std::string outbound, std::string kind);

    [[nodiscard]] std::string message() const override;
    [[nodiscard]] std::string_view typeBaseName() const noexcept override { return "RuntimeFeatureMissing"; }
    // "runtime_feature_missing runtime_version=1.14.1 outbound=tarnel-trojan kind=trojan lacks=with_utls"
    [[nodiscard]] std::string logLine() const;

    [[nodiscard]] const std::string& outbound() const noexcept { return outbound_; }
    [[nodiscard]] const std::string& kind() const noexcept { return kind_; }

private:
    std::string runtimeVersion_;
    std::string outbound_;  // its tag
    std::string kind_;      // its type: "trojan", "vless", ...
};

// The runtime's form of a validated document (see above): byte for byte the
// one given when nothing had to change, otherwise written again in the
// builder's pretty form. Throws RuntimeFeatureMissing when the runtime is
// known to lack what an outbound asks for, json::JsonError when the text is
// not a JSON object.
[[nodiscard]] std::string runtimeForm(std::string_view document, const Launch& launch);

}  // namespace tarnel::RuntimeForm
