#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.hpp"
#include "common/contract/application_group.hpp"
#include "platform/exec_proof.hpp"

// The application's look at its own start, with the judge the helper uses on
// it (ExecProof::judge): a start the helper will refuse says why, in words its
// user can act on, and goes on without the helper.
namespace tarnel {

// Why the helper refuses this start of the application, as its user can
// mend it.
enum class UnprovenStart {
    // The system group the program needs is missing or has members.
    groupMissing,
    // The program is not root's and set-group-ID to the group: a build made
    // without root, or a copy that kept no owner or mode.
    builtWithoutRoot,
    // root's set-group-ID program on a file system mounted nosuid, where an
    // exec gives no group.
    mountedNosuid,
    // A folder from "/" down to the program's may be changed by a user other
    // than root, or a link lies on the way.
    placeNotRootsAlone,
    // Started by a program that already held the group, so the exec changed
    // no id.
    startedByGroupHolder,
    // Started under a tracer, which keeps the group from the exec.
    startedUnderTracer,
    // The program's name was removed or replaced since it started.
    programReplaced,
    // The proof cannot be read.
    unreadable,
};

// The cause of a gap the judge found in a process whose running image has
// the status `image` and lies on a file system mounted nosuid when `nosuid`:
// a program that is not root's set-group-ID one was built or copied without
// root, whatever the kernel then did; root's on a nosuid mount got no group;
// root's elsewhere with no secure exec was started by a holder of the group,
// and a secure one without the group under a tracer. `imagePath` is the
// kernel's name for the image (" (deleted)" at its end once removed).
[[nodiscard]] UnprovenStart causeOfGap(ExecProof::Gap gap, const struct stat& image, bool nosuid,
                                       std::string_view imagePath, gid_t group);

// Judges this very process as the helper judges the application
// (ExecProof::judgeThisProcess, against the group `group` names), and tells
// why the helper refuses it: nothing when it is proven. The application
// looks at itself once, at start.
[[nodiscard]] std::optional<UnprovenStart> judgeThisStart(std::string_view group = ApplicationGroup::name);

// The lasting notice of a refused start, naming its cause and its remedy.
struct UnprovenStartNotice {
    std::string_view english;
    std::string_view russian;
};
[[nodiscard]] UnprovenStartNotice unprovenStartNotice(UnprovenStart cause);

// What a refused start does in place of asking the helper: its notice, in
// English, as the message.
class UnprovenStartError final : public Error {
public:
    explicit UnprovenStartError(UnprovenStart cause) : cause_(cause) {}
    [[nodiscard]] UnprovenStart cause() const noexcept { return cause_; }
    [[nodiscard]] std::string message() const override { return std::string(unprovenStartNotice(cause_).english); }
    [[nodiscard]] std::string_view typeBaseName() const noexcept override { return "UnprovenStartError"; }

private:
    UnprovenStart cause_;
};

}  // namespace tarnel
