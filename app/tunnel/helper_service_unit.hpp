#pragma once

#include <string_view>

namespace tarnel::HelperServiceUnit {

// The helper's systemd unit, "app.tarnel.direct.helper.service", as the
// application carries it to register the helper: the same bytes as the
// helper program's own section ".tarnel_systemd_unit".
[[nodiscard]] std::string_view applicationCopy();

// The socket unit, "app.tarnel.direct.helper.socket", which holds the
// helper's socket and starts the helper for a client: the same bytes as the
// helper program's section ".tarnel_systemd_socket".
[[nodiscard]] std::string_view applicationSocketCopy();

}  // namespace tarnel::HelperServiceUnit
