#include "platform/runtime_form.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "common/base/clock.hpp"
#include "common/base/json.hpp"
#include "common/process/bounded_command_runner.hpp"

namespace tarnel::RuntimeForm {

namespace {

using json::Value;

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        result.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return result;
}

// What names one runtime file while it stays the same file with the same bytes.
using FileIdentity = std::tuple<std::string, dev_t, ino_t, off_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return FileIdentity{path.native(),           status.st_dev,          status.st_ino,
                        status.st_size,          status.st_mtim.tv_sec,  status.st_mtim.tv_nsec,
                        status.st_ctim.tv_sec,   status.st_ctim.tv_nsec};
}

struct VersionQueryTimedOut {};

std::string_view stringMember(const Value& object, std::string_view key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                       : std::string_view();
}

// Whether the outbound promises a browser's ClientHello (Reality's included),
// which only a runtime built with uTLS can present.
bool asksForFingerprint(const Value& outbound) {
    if (!outbound.is_object()) return false;
    const auto tls = outbound.find("tls");
    return tls != outbound.end() && tls->is_object() && tls->contains("utls");
}

}  // namespace

std::optional<RuntimeFeatures> parseVersionOutput(std::string_view output) {
    const std::vector<std::string_view> all = lines(output);
    constexpr std::string_view versionPrefix = "sing-box version ";
    constexpr std::string_view tagsPrefix = "Tags: ";
    if (all.empty() || !all.front().starts_with(versionPrefix)) return std::nullopt;
    RuntimeFeatures features;
    features.version = std::string(all.front().substr(versionPrefix.size()));
    if (features.version.empty() || features.version.find(' ') != std::string::npos) return std::nullopt;
    for (std::string_view line : all) {
        if (!line.starts_with(tagsPrefix)) continue;
        line.remove_prefix(tagsPrefix.size());
        while (!line.empty()) {
            const std::size_t comma = line.find(',');
            const std::string_view tag = line.substr(0, comma);
            if (!tag.empty()) features.tags.emplace(tag);
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
    }
    return features;
}

std::optional<RuntimeFeatures> featuresOf(const std::filesystem::path& runtime,
                                          const std::function<void(double uptime)>& checkpoint, const Clock& clock) {
    static std::mutex mutex;
    static std::map<FileIdentity, RuntimeFeatures> known;

    const std::optional<FileIdentity> identity = fileIdentity(runtime);
    if (!identity) return std::nullopt;
    {
        const std::lock_guard lock(mutex);
        if (const auto found = known.find(*identity); found != known.end()) return found->second;
    }

    const double end = clock.uptime() + versionQueryTimeout;
    BoundedCommandResult result;
    try {
        result = BoundedCommandRunner::run(BoundedCommandInvocation{runtime, {"version"}}, BoundedCommandStreams{},
                                           versionOutputLimit,
                                           [&](double uptime) {
                                               if (checkpoint) checkpoint(uptime);
                                               if (uptime >= end) throw VersionQueryTimedOut{};
                                           },
                                           clock);
    } catch (const VersionQueryTimedOut&) {
        return std::nullopt;
    } catch (const BoundedCommandRunnerError&) {
        return std::nullopt;
    }
    if (result.terminationStatus != 0) return std::nullopt;
    std::optional<RuntimeFeatures> features = parseVersionOutput(result.output);
    // Kept only when the file is still the one that answered.
    if (features && fileIdentity(runtime) == identity) {
        const std::lock_guard lock(mutex);
        known.insert_or_assign(*identity, *features);
    }
    return features;
}

RuntimeFeatureMissing::RuntimeFeatureMissing(std::string runtimeVersion, std::string outbound, std::string kind)
    : runtimeVersion_(std::move(runtimeVersion)), outbound_(std::move(outbound)), kind_(std::move(kind)) {}

std::string RuntimeFeatureMissing::message() const {
    return "The sing-box runtime " + runtimeVersion_ + " was built without uTLS (build tag " + std::string(utlsTag) +
           "), which the " + kind_ + " route needs.";
}

std::string RuntimeFeatureMissing::logLine() const {
    return "runtime_feature_missing runtime_version=" + runtimeVersion_ + " outbound=" + outbound_ + " kind=" + kind_ +
           " lacks=" + std::string(utlsTag);
}

std::string runtimeForm(std::string_view document, const Launch& launch) {
    Value root = json::parse(document);
    bool changed = false;

    if (launch.features && !launch.features->has(utlsTag)) {
        if (const auto outbounds = root.find("outbounds"); outbounds != root.end() && outbounds->is_array()) {
            for (const Value& outbound : *outbounds) {
                if (asksForFingerprint(outbound)) {
                    throw RuntimeFeatureMissing(launch.features->version, std::string(stringMember(outbound, "tag")),
                                                std::string(stringMember(outbound, "type")));
                }
            }
        }
    }

    if (launch.tunnelInterfaceName) {
        if (const auto inbounds = root.find("inbounds"); inbounds != root.end() && inbounds->is_array()) {
            for (Value& inbound : *inbounds) {
                if (!inbound.is_object() || inbound.value("type", Value()) != "tun" || inbound.contains("interface_name")) {
                    continue;
                }
                inbound["interface_name"] = *launch.tunnelInterfaceName;
                changed = true;
            }
        }
    }

    return changed ? json::writePretty(root) : std::string(document);
}

}  // namespace tarnel::RuntimeForm
