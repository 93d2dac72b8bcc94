#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/catalog/route_model.hpp"

namespace tarnel::testing {

// The build tag of the real runtime that a kind's outbound needs beyond the
// TLS, QUIC and TUN support every kind relies on, and the runtime's refusal
// without it (after "initialize outbound[0]: ").
struct RuntimeRequirement {
    std::string_view tag;
    std::string_view refusal;
};

inline std::optional<RuntimeRequirement> runtimeRequirementOf(RouteTransport transport) {
    switch (transport) {
        case RouteTransport::vless:  // Reality, which only uTLS can do
            return RuntimeRequirement{"with_utls",
                                      "uTLS, which is required by reality is not included in this build, rebuild with "
                                      "-tags with_utls"};
        case RouteTransport::naive:
            return RuntimeRequirement{"with_naive_outbound",
                                      "naive outbound is not included in this build, rebuild with -tags "
                                      "with_naive_outbound"};
        default:
            return std::nullopt;
    }
}

// One row of the tables that run every kind through the real runtime: a kind
// in TUN mode or in proxy mode.
enum class RuntimeMode { tunnel, proxy };

struct KindAndMode {
    RouteTransport transport;
    RuntimeMode mode;

    friend void PrintTo(const KindAndMode& row, std::ostream* out) {
        *out << rawValue(row.transport) << (row.mode == RuntimeMode::tunnel ? " in TUN mode" : " in proxy mode");
    }
};

// The row's test name: the kind's raw value in letters and digits, then
// "_tun" or "_proxy".
inline std::string kindAndModeName(const ::testing::TestParamInfo<KindAndMode>& info) {
    std::string name(rawValue(info.param.transport));
    std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
    return name + (info.param.mode == RuntimeMode::tunnel ? "_tun" : "_proxy");
}

}  // namespace tarnel::testing
