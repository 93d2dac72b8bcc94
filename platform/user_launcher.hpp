#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/unique_fd.hpp"

namespace tarnel {

// Starts the programs the application runs for its user, in a process that
// holds none of the application's group: the account portal's program and
// the desktop's URL opener (and so the browser or mail application that the
// opener starts). The application's process keeps its group as real,
// effective and saved group, and so could give it up for a child only by
// giving it up itself; the launcher is forked from it before it does so, gives
// the group up for good, and from then on starts what the application asks
// for and nothing else.
//
// The launcher is the application's own code, forked without an exec, so
// nothing a file or variable of the user's names is loaded into it. It
// keeps no descriptor but its channel (and standard output and error, the
// user's own), stays not dumpable, and takes a small fixed set of requests
// over a SOCK_SEQPACKET socket pair, each checked as untrusted input:
//   - start the portal program (opened once, when the launcher is forked)
//     with a descriptor the request carries as its descriptor 3: answered
//     with a pidfd of the started program;
//   - open a URL that isOpenableURL accepts with the opener, by absolute path.
// Its children are reaped as they end. It ends when the application's end of
// the channel closes (the application ended). Its children outlive it.
class UserLauncher {
public:
    struct Programs {
        // The account portal's program; none, or a file that cannot be
        // opened: every start of the portal is refused.
        std::optional<std::filesystem::path> portal;
        // Given one argument, the URL.
        std::filesystem::path opener = "/usr/bin/xdg-open";
    };

    // The longest URL the launcher opens, in bytes.
    static constexpr std::size_t kURLLimit = 32 * 1024;

    // Forks the launcher with `programs`. Call while the process has one
    // thread, before it takes its group for its real and saved group (a
    // set-group-ID program: the launcher gives up the effective group for
    // the real one). Throws SystemError when the process has more than one
    // thread or the fork fails; the launcher itself exits with status 1, and
    // so refuses everything, when it cannot give up the group.
    [[nodiscard]] static UserLauncher start(const Programs& programs);

    UserLauncher(UserLauncher&&) noexcept;
    UserLauncher& operator=(UserLauncher&&) noexcept;
    // Closes the channel: the launcher ends.
    ~UserLauncher();

    // Starts the portal program with `channel` (a SOCK_SEQPACKET socket) as
    // its descriptor 3; a pidfd of the started process. Throws SystemError
    // when the launcher refused, is gone or did not answer within 5 seconds.
    [[nodiscard]] UniqueFd startPortal(const UniqueFd& channel);

    // Gives `url` to the opener; false when the launcher refused it (not an
    // openable URL) or could not start the opener, or is gone.
    bool openURL(std::string_view url);

    // An https URL with a host, or a mailto URL, read strictly (UrlComponents),
    // at most kURLLimit bytes: what the application opens (a page in the
    // browser, a mail link). Anything else (another scheme, a text the opener
    // would take for an option or a file) is refused.
    [[nodiscard]] static bool isOpenableURL(std::string_view url);

    // The launcher's process.
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

private:
    UserLauncher(UniqueFd channel, pid_t pid);

    // Sends one request (with `descriptor` when not -1) and reads the answer;
    // the answer's first byte, and a descriptor it carries.
    std::optional<char> request(std::string_view message, int descriptor, UniqueFd* received);

    UniqueFd channel_;
    pid_t pid_ = -1;
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

}  // namespace tarnel
