// The application's start and its launcher, for the tests of what the
// programs it starts for its user hold: first what the application's main
// does before Qt (ApplicationStart::protectApplicationStart, forking the
// launcher before the group becomes the real and saved one), then one
// command per line of its input, each answered with one line:
//
//   launcher            "launcher PID"
//   open URL            "opened true" or "opened false" (the launcher's answer)
//   portal URL          starts the account portal's program on URL and
//                       answers "portal PID" once it reports a page that
//                       no longer loads ("portal failed" when it ends first)
//
//   tarnel-launcher-test-program PORTAL-PROGRAM
//
// It ends at the end of its input; the portal ends with it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/program/application_start.hpp"
#include "common/base/error.hpp"
#include "common/base/json.hpp"
#include "platform/user_launcher.hpp"

using namespace tarnel;

namespace {

// The pid a pidfd names.
std::string pidOf(const UniqueFd& process) {
    FILE* information = std::fopen(("/proc/self/fdinfo/" + std::to_string(process.get())).c_str(), "r");
    if (information == nullptr) return "?";
    char line[256];
    std::string pid = "?";
    while (std::fgets(line, sizeof line, information) != nullptr) {
        if (std::string_view(line).starts_with("Pid:")) pid = std::to_string(std::atoi(line + 4));
    }
    std::fclose(information);
    return pid;
}

bool sendMessage(int channel, const json::Value& message) {
    const std::string text = json::writeCanonical(message);
    return ::send(channel, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads the portal's messages until a page that no longer loads; false when
// the portal ended first or 90 s passed.
bool waitForPage(int channel) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        pollfd wait{channel, POLLIN, 0};
        if (::poll(&wait, 1, 90'000) != 1) return false;
        const ssize_t size = ::recv(channel, buffer.data(), buffer.size(), 0);
        if (size <= 0) return false;
        try {
            const json::Value message = json::parse(std::string_view(buffer.data(), static_cast<std::size_t>(size)));
            const json::ObjectReader reader(message);
            if (reader.string("kind") == "state" && !reader.string("url").empty() && !reader.boolean("loading")) {
                return true;
            }
        } catch (const std::exception&) {
            return false;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tarnel-launcher-test-program PORTAL-PROGRAM\n";
        return 2;
    }
    std::optional<UserLauncher> launcher;
    try {
        ApplicationStart::protectApplicationStart(
            [&] { launcher.emplace(UserLauncher::start({.portal = argv[1]})); });
    } catch (const std::exception& error) {
        std::cerr << "tarnel-launcher-test-program: " << errorMessage(error) << "\n";
        return 2;
    }
    std::vector<UniqueFd> portals;
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "launcher") {
            std::cout << "launcher " << launcher->pid() << std::endl;
        } else if (line.starts_with("open ")) {
            std::cout << "opened " << (launcher->openURL(line.substr(5)) ? "true" : "false") << std::endl;
        } else if (line.starts_with("portal ")) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
            UniqueFd ours(pair[0]);
            const UniqueFd theirs(pair[1]);
            try {
                const UniqueFd process = launcher->startPortal(theirs);
                const bool shown =
                    sendMessage(ours.get(), {{"kind", "present"},
                                             {"url", line.substr(7)},
                                             {"language", "en"},
                                             {"accountHost", "account.tarnel.test"},
                                             {"transientFor", 0}}) &&
                    sendMessage(ours.get(), {{"kind", "place"}, {"x", 0}, {"y", 0}, {"width", 860}, {"height", 760}}) &&
                    waitForPage(ours.get());
                std::cout << (shown ? "portal " + pidOf(process) : std::string("portal failed")) << std::endl;
            } catch (const std::exception& error) {
                std::cout << "portal failed " << errorMessage(error) << std::endl;
            }
            portals.push_back(std::move(ours));
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    return 0;
}
