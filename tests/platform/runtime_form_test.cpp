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

const RuntimeFeatures kWithoutUTLS{"1.14.4", {"with_quic", "with_wireguard", "with_clash_api", "with_gvisor"}};
const RuntimeFeatures kWithUTLS{"1.14.4", {"with_quic", "with_utls", "with_gvisor"}};

TEST(RuntimeForm, VersionOutputGivesTheVersionAndTheBuildTags) {
    struct Case {
        const char* output;
        std::optional<RuntimeFeatures> expected;
    };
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

Value withRealityOutbound() {
    Value document = plainDocument();
    Value& outbound = document["outbounds"][0];
    outbound["type"] = "vless";
    outbound["tag"] = "tarnel-vless";
    outbound["tls"]["reality"] = Value{{"enabled", true}, {"public_key", "key"}, {"short_id", "0123"}};
    return document;
}

Value withNaiveOutbound() {
    Value document = plainDocument();
    document["outbounds"][0]["type"] = "naive";
    document["outbounds"][0]["tag"] = "tarnel-naive";
    return document;
}

TEST(RuntimeForm, DropsUTLSOnlyForARuntimeKnownToLackItAndNamesTheTunnelInterface) {
    struct Case {
        const char* name;
        Value document;
        Launch launch;
        std::function<void(Value&)> expectedChange;  // on the document; nothing: the same bytes
        std::vector<std::string> withoutUTLS;
    };
    const auto dropFirstUTLS = [](Value& document) { document["outbounds"][0]["tls"].erase("utls"); };
    const auto nameTunnel = [](Value& document) { document["inbounds"][0]["interface_name"] = "utun3"; };
    const Case cases[] = {
        {"runtime without uTLS", plainDocument(), {kWithoutUTLS, "utun3"},
         [&](Value& document) { dropFirstUTLS(document), nameTunnel(document); }, {"tarnel-trojan"}},
        {"runtime with uTLS", plainDocument(), {kWithUTLS, "utun3"}, nameTunnel, {}},
        {"features unknown", plainDocument(), {std::nullopt, "utun3"}, nameTunnel, {}},
        {"no interface name given", plainDocument(), {kWithoutUTLS, std::nullopt}, dropFirstUTLS, {"tarnel-trojan"}},
        {"Reality is left for the runtime to refuse", withRealityOutbound(), {kWithoutUTLS, "utun3"}, nameTunnel, {}},
        {"naive is left for the runtime to refuse", withNaiveOutbound(), {kWithoutUTLS, "utun3"}, nameTunnel, {}},
        {"nothing to change", plainDocument(), {kWithUTLS, std::nullopt}, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = json::writePretty(c.document);
        const RuntimeForm::Form form = RuntimeForm::runtimeForm(text, c.launch);
        EXPECT_EQ(form.outboundsWithoutUTLS, c.withoutUTLS);
        if (!c.expectedChange) {
            EXPECT_EQ(form.configuration, text);
            continue;
        }
        Value expected = c.document;
        c.expectedChange(expected);
        EXPECT_EQ(json::parse(form.configuration), expected);
        // Written again in the builder's own form.
        EXPECT_EQ(form.configuration, json::writePretty(expected));
    }
}

TEST(RuntimeForm, ATextWithNothingToChangeKeepsItsBytesAndAGivenInterfaceNameStays) {
    const std::string odd = "{\"b\":1,  \"a\":\"\\/x\", \"outbounds\":[{\"type\":\"direct\"}]}\n";
    EXPECT_EQ(RuntimeForm::runtimeForm(odd, {kWithoutUTLS, "utun0"}).configuration, odd);

    Value named = plainDocument();
    named["inbounds"][0]["interface_name"] = "utun9";
    EXPECT_EQ(json::parse(RuntimeForm::runtimeForm(json::writePretty(named), {kWithUTLS, "utun0"}).configuration),
              named);

    EXPECT_THROW((void)RuntimeForm::runtimeForm("not json", {kWithoutUTLS, "utun0"}), json::JsonError);
    EXPECT_THROW((void)RuntimeForm::runtimeForm("[]", {kWithoutUTLS, "utun0"}), json::JsonError);
}

TEST(RuntimeForm, ANoticeNamesTheOutboundsThatLostUTLS) {
    const Launch launch{kWithoutUTLS, "utun0"};
    Value two = plainDocument();
    two["outbounds"].insert(two["outbounds"].begin(), two["outbounds"][0]);
    two["outbounds"][0]["tag"] = "tarnel-shadowtls";
    const RuntimeForm::Form form = RuntimeForm::runtimeForm(json::writePretty(two), launch);
    EXPECT_EQ(RuntimeForm::notice(form, launch),
              "runtime_utls_unavailable runtime_version=1.14.4 outbounds=tarnel-shadowtls,tarnel-trojan "
              "client_hello=runtime");
    EXPECT_EQ(RuntimeForm::notice(RuntimeForm::runtimeForm(json::writePretty(plainDocument()), {kWithUTLS, "utun0"}),
                                  launch),
              std::nullopt);
}

}  // namespace
}  // namespace tarnel
