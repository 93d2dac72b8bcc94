#pragma once

// A child whose machine trusts the test's certificate authority the way a
// machine trusts its roots: through the system certificate store, in a mount
// namespace of the child's own (standins/system-certificates). The
// real sing-box runtime started by a helper or an application launched so
// verifies its servers against that authority; nothing in its
// configuration says so.
//
//   ChildProcess::Options options = ...;  // the helper, the application
//   space.launch(withSystemCertificates(options, authority.certificateFile()));

#include <filesystem>

#include "common/process/child_process.hpp"
#include "tests/support/build_paths.hpp"

namespace tarnel::testing {

// `options` run through tarnel-system-certificates with `caFile`: the same
// program, arguments, environment and redirections, the same process (the
// wrapper replaces itself with it).
inline ChildProcess::Options withSystemCertificates(ChildProcess::Options options,
                                                    const std::filesystem::path& caFile) {
    options.arguments.insert(options.arguments.begin(), {caFile.string(), options.executable.string()});
    options.executable = TARNEL_SYSTEM_CERTIFICATES;
    return options;
}

}  // namespace tarnel::testing
