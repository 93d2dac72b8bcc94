/*
 * Tests the turning of a tunnel configuration into the form a given runtime is launched with.
 * `parseVersionOutput` reads the runtime's version and build tags from its version text.
 * `runtimeForm` takes the configuration text and a `Launch`, which pairs the known features with
 * an optional tunnel interface name. It fills in the first inbound's interface name when one is
 * missing, returns the text byte for byte when nothing changes, and throws `RuntimeFeatureMissing`
 * when the first outbound needing uTLS meets a runtime built without it. Documents are made by
 * editing a fixture's first outbound.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/base/json.hpp"
#include "platform/runtime_form.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel {
namespace {

using json::Value;
using RuntimeForm::Launch;
using RuntimeForm::RuntimeFeatures;

// The same version with and without "with_utls", so only that tag decides between a refusal and a
// form.
const RuntimeFeatures kWithoutUTLS{"1.14.4", {"with_quic", "with_wireguard", "with_clash_api", "with_gvisor"}};
const RuntimeFeatures kWithUTLS{"1.14.4", {"with_quic", "with_utls", "with_gvisor"}};

TEST(RuntimeForm, VersionOutputGivesTheVersionAndTheBuildTags) {
    struct Case {
        const char* output;
        std::optional<RuntimeFeatures> expected;
    };
    // Only the first line may carry the version, as exactly "sing-box version X" with X not empty.
    // "Tags:" is split on commas, and "\r\n" endings are accepted. A missing or empty Tags line
    // gives no tags, while the tags line coming before the version gives nullopt.
    const Case cases[] = {
        {"sing-box version 1.14.4\n\nEnvironment: go1.27.3 linux/amd64\n"
         "Tags: with_quic,with_wireguard,with_clash_api,with_gvisor\nRevision: c005f353\nCGO: disabled\n",
         kWithoutUTLS},
        {"sing-box version 1.14.4\r\nTags: with_utls\r\n", RuntimeFeatures{"1.14.4", {"with_utls"}}},
        {"sing-box version 1.15.0-beta.1\nEnvironment: x\n", RuntimeFeatures{"1.15.0-beta.1", {}}},
        {"sing-box version 1.14.4\nTags: \n", RuntimeFeatures{"1.14.4", {}}},
        {"", std::nullopt},
        {"usage: sing-box run -c FILE\n", std::nullopt},
        {"sing-box version \nTags: with_utls\n", std::nullopt},
        {"sing-box version 1.14.4 extra\n", std::nullopt},
        {"Tags: with_utls\nsing-box version 1.14.4\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(RuntimeForm::parseVersionOutput(c.output), c.expected) << c.output;
}

// The fixture's Trojan outbound carries uTLS; its TUN inbound has no name.
Value plainDocument() { return json::parse(testing::readFixture("tunnel-config/plain-pinned-interface.json")); }

// Keeps the fixture's `tls` object, uTLS included, and adds Reality to it, so a vless route asks
// for uTLS as the Trojan one does.
Value withRealityOutbound() {
    Value document = plainDocument();
    Value& outbound = document["outbounds"][0];
    outbound["type"] = "vless";
    outbound["tag"] = "tarnel-vless";
    outbound["tls"]["reality"] = Value{{"enabled", true}, {"public_key", "key"}, {"short_id", "0123"}};
    return document;
}

// `change` runs last, on the outbound alone; an empty function leaves the retyped fixture as it
// is.
Value withOutbound(std::string_view type, std::string_view tag, const std::function<void(Value&)>& change = {}) {
    Value document = plainDocument();
    Value& outbound = document["outbounds"][0];
    outbound["type"] = type;
    outbound["tag"] = tag;
    if (change) change(outbound);
    return document;
}

TEST(RuntimeForm, NamesTheTunnelInterfaceAndChangesNothingElse) {
    // Only the first inbound is named; the fixture's TUN inbound comes first and has no name.
    const auto nameTunnel = [](Value& document) { document["inbounds"][0]["interface_name"] = "utun3"; };
    struct Case {
        const char* name;
        Value document;
        Launch launch;
        std::function<void(Value&)> expectedChange;  // on the document; nothing: the same bytes
    };
    // With the features unknown the document is still named and not refused. Shadowsocks without
    // TLS, and naive without `utls`, are given a form even by a runtime lacking uTLS.
    const Case cases[] = {
        {"runtime with uTLS", plainDocument(), {kWithUTLS, "utun3"}, nameTunnel},
        {"features unknown: the runtime judges", plainDocument(), {std::nullopt, "utun3"}, nameTunnel},
        {"Reality with uTLS", withRealityOutbound(), {kWithUTLS, "utun3"}, nameTunnel},
        {"no TLS needs no uTLS", withOutbound("shadowsocks", "tarnel-ss", [](Value& o) { o.erase("tls"); }),
         {kWithoutUTLS, std::nullopt}, nullptr},
        {"naive is the runtime's to refuse", withOutbound("naive", "tarnel-naive", [](Value& o) { o["tls"].erase("utls"); }),
         {kWithoutUTLS, "utun3"}, nameTunnel},
        {"nothing to change", plainDocument(), {kWithUTLS, std::nullopt}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The input is written in the same pretty form that the expected text is compared in
        // below.
        const std::string text = json::writePretty(c.document);
        const std::string form = RuntimeForm::runtimeForm(text, c.launch);
        // No change expected: the returned text must equal the input byte for byte, not merely
        // parse to the same value.
        if (!c.expectedChange) {
            EXPECT_EQ(form, text);
            continue;
        }
        Value expected = c.document;
        c.expectedChange(expected);
        // First the value is compared, so a difference in content is reported apart from one of
        // layout.
        EXPECT_EQ(json::parse(form), expected);
        // Written again in the builder's own form; the `utls` objects stay.
        EXPECT_EQ(form, json::writePretty(expected));
    }
}

// The refusal of the document for a runtime with `runtime`'s features; nothing when it gets a form.
std::optional<RuntimeForm::RuntimeFeatureMissing> refusal(const Value& document, const RuntimeFeatures& runtime) {
    // Only `RuntimeFeatureMissing` is caught; a JSON error or any other exception still fails the
    // test.
    try {
        // An interface name is given so that a form, if one is returned, has something to change.
        static_cast<void>(RuntimeForm::runtimeForm(json::writePretty(document), {runtime, "utun3"}));
    } catch (const RuntimeForm::RuntimeFeatureMissing& missing) {
        return missing;
    }
    return std::nullopt;
}

// A runtime known to lack what an outbound asks for is not given the
// document: no field is dropped to make it start.
TEST(RuntimeForm, ARuntimeLackingWhatAnOutboundAsksForRefusesTheDocument) {
    struct Case {
        const char* name;
        Value document;
        RuntimeFeatures runtime;
        const char* logLine;
        const char* message;
    };
    const Case cases[] = {
        {"a TLS fingerprint", plainDocument(), kWithoutUTLS,
         "runtime_feature_missing runtime_version=1.14.4 outbound=tarnel-trojan kind=trojan lacks=with_utls",
         "The sing-box runtime 1.14.4 was built without uTLS (build tag with_utls), which the trojan route needs."},
        {"Reality, a runtime without any tag", withRealityOutbound(), RuntimeFeatures{"1.15.0-beta.1", {}},
         "runtime_feature_missing runtime_version=1.15.0-beta.1 outbound=tarnel-vless kind=vless lacks=with_utls",
         "The sing-box runtime 1.15.0-beta.1 was built without uTLS (build tag with_utls), which the vless route "
         "needs."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `refusal` gives the caught exception itself, so its log line and message can be checked
        // word for word.
        const auto missing = refusal(c.document, c.runtime);
        ASSERT_TRUE(missing) << "a document the runtime cannot carry was given a form";
        EXPECT_EQ(missing->logLine(), c.logLine);
        EXPECT_EQ(missing->message(), c.message);
    }

    // The first outbound that the runtime cannot carry is the one named.
    Value two = plainDocument();
    const Value copy = two["outbounds"][0];
    // The copy lands second, so both outbounds carry the fixture's uTLS until the first loses it
    // just below. The first then needs nothing, and the shadowtls one is the first to lack uTLS.
    two["outbounds"].insert(two["outbounds"].begin() + 1, copy);
    two["outbounds"][0]["tls"].erase("utls");
    two["outbounds"][0]["tag"] = "tarnel-plain";
    two["outbounds"][1]["type"] = "shadowtls";
    two["outbounds"][1]["tag"] = "tarnel-shadowtls";
    const auto missing = refusal(two, kWithoutUTLS);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->outbound(), "tarnel-shadowtls");
    EXPECT_EQ(missing->kind(), "shadowtls");
}

TEST(RuntimeForm, ATextWithNothingToChangeKeepsItsBytesAndAGivenInterfaceNameStays) {
    // No inbound to name and a direct outbound: nothing changes, so the odd spacing, key order and
    // "\/" escape all survive.
    const std::string odd = "{\"b\":1,  \"a\":\"\\/x\", \"outbounds\":[{\"type\":\"direct\"}]}\n";
    EXPECT_EQ(RuntimeForm::runtimeForm(odd, {kWithoutUTLS, "utun0"}), odd);

    Value named = plainDocument();
    named["inbounds"][0]["interface_name"] = "utun9";
    // The given name "utun9" is kept over the launch's "utun0".
    EXPECT_EQ(json::parse(RuntimeForm::runtimeForm(json::writePretty(named), {kWithUTLS, "utun0"})), named);

    EXPECT_THROW((void)RuntimeForm::runtimeForm("not json", {kWithoutUTLS, "utun0"}), json::JsonError);
    // Valid JSON that is not an object is refused with the same `JsonError` as text that is not
    // JSON.
    EXPECT_THROW((void)RuntimeForm::runtimeForm("[]", {kWithoutUTLS, "utun0"}), json::JsonError);
}

}  // namespace
}  // namespace tarnel
