#include "platform/process_protection.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include "common/base/error.hpp"

extern char** environ;

namespace tarnel::ProcessProtection {

void denyDebuggerAttachment() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) throw SystemError("prctl PR_SET_DUMPABLE", errno);
}

std::vector<std::string> keepOnlyEnvironment(const std::function<bool(std::string_view name)>& keep) {
    // In place, as unsetenv takes an entry out: every entry of a name, and
    // an entry without "=" that unsetenv could not name.
    std::vector<std::string> removed;
    if (environ == nullptr) return removed;
    char** kept = environ;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos && equals > 0 && keep(text.substr(0, equals))) {
            *kept++ = *entry;
        } else {
            removed.emplace_back(text.substr(0, equals));
        }
    }
    *kept = nullptr;
    return removed;
}

void adoptEffectiveGroup() {
    gid_t real = 0;
    gid_t effective = 0;
    gid_t saved = 0;
    if (::getresgid(&real, &effective, &saved) != 0) throw SystemError("getresgid", errno);
    if (real == effective && saved == effective) return;
    if (::setresgid(effective, effective, effective) != 0) throw SystemError("setresgid", errno);
}

}  // namespace tarnel::ProcessProtection
