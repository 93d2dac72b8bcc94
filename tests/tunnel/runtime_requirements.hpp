#pragma once

#include <optional>
#include <string_view>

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

}  // namespace tarnel::testing
