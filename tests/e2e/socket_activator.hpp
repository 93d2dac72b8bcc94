#pragma once

// The helper as systemd runs it from its socket unit, for the end-to-end
// tests (no systemd runs here as PID 1, so no unit can be started).
//
// The socket unit's part is played here: the activator binds the listening
// socket at the harness's path (mode 0666, in a directory of root's), holds
// it for its whole life, as systemd holds it from boot on, and starts a
// helper whenever a caller waits and none runs (Accept=no: one helper
// serves every connection). The start itself is systemd's own
// systemd-socket-activate: it passes the socket to the helper with
// LISTEN_FDS and LISTEN_PID as systemd does and then becomes the helper, so
// it is run anew for each start, handed the held socket by the same
// protocol (a shell exports the variables for its own process and puts the
// socket at descriptor 3 before it becomes systemd-socket-activate).

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.hpp"
#include "common/base/unique_fd.hpp"
#include "common/process/child_process.hpp"
#include "tests/e2e/helper_harness.hpp"

namespace tarnel::testing {

class SocketActivator {
public:
    static constexpr const char* kSocketActivate = "/usr/bin/systemd-socket-activate";
    // A helper that keeps ending at once is not started again and again:
    // systemd gives up on a socket unit that triggers too often, too.
    static constexpr int kMaximumActivations = 10;

    // Starts holding the socket; no helper runs until a caller connects.
    // `environment` ("KEY=value") is added to every helper's.
    explicit SocketActivator(const HelperHarness& harness, std::vector<std::string> environment = {})
        : harness_(harness), environment_(std::move(environment)) {
        if (!std::filesystem::exists(kSocketActivate)) {
            throw std::runtime_error("systemd-socket-activate is missing: scripts/setup installs systemd");
        }
        const std::filesystem::path& path = harness.socket();
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::permissions(path.parent_path(), std::filesystem::perms(0755));
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path.c_str(), 0666) != 0 || ::listen(listener_.get(), SOMAXCONN) != 0) {
            throw std::runtime_error("the activator cannot listen at " + path.string());
        }
        stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
        thread_ = std::thread([this] { watch(); });
    }
    ~SocketActivator() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
        if (helper_) helper_->stop(2.0, 2.0);
        helper_.reset();
        listener_.reset();
        std::filesystem::remove(harness_.socket());
    }
    SocketActivator(const SocketActivator&) = delete;
    SocketActivator& operator=(const SocketActivator&) = delete;

    // How many helpers it has started.
    [[nodiscard]] int activations() const {
        const std::lock_guard lock(mutex_);
        return activations_;
    }
    // The running helper's process; nothing when none runs.
    [[nodiscard]] std::optional<pid_t> helperPid() const {
        const std::lock_guard lock(mutex_);
        if (!helper_) return std::nullopt;
        return helper_->pid();
    }
    // Waits up to `seconds` for the `count`th helper to have started.
    [[nodiscard]] bool waitForActivations(int count, double seconds) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return activations_ >= count; });
    }
    // Sends the running helper `signalNumber` and waits up to `seconds` for
    // it to end; how it ended, or nothing when none ran or it did not end.
    std::optional<ChildProcess::ExitStatus> signalHelper(int signalNumber, double seconds) {
        std::unique_lock lock(mutex_);
        if (!helper_) return std::nullopt;
        helper_->signal(signalNumber);
        const int started = activations_;
        if (!changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                               [&] { return !helper_ || activations_ != started; })) {
            return std::nullopt;
        }
        return lastExit_;
    }

private:
    void watch() {
        for (;;) {
            std::array<pollfd, 2> entries{pollfd{stop_.get(), POLLIN, 0}, pollfd{-1, POLLIN, 0}};
            {
                const std::lock_guard lock(mutex_);
                // A running helper accepts for itself; the socket is watched
                // only while none runs.
                entries[1].fd = helper_ ? helper_->exitDescriptor() : listener_.get();
            }
            if (::poll(entries.data(), entries.size(), -1) < 0) continue;
            if (entries[0].revents != 0) return;
            if (entries[1].revents == 0) continue;
            const std::lock_guard lock(mutex_);
            if (helper_) {
                if (!helper_->hasExited()) continue;
                lastExit_ = helper_->exitStatus();
                helper_.reset();
            } else if (activations_ < kMaximumActivations) {
                start();
                ++activations_;
            } else {
                // Left to the callers' time-outs.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            changed_.notify_all();
        }
    }

    // systemd-socket-activate, given the held socket, for the caller who waits.
    void start() {
        std::vector<std::string> launcher{"/bin/sh", "-c",
                                          "export LISTEN_FDS=1 LISTEN_PID=$$\n"
                                          "exec \"$@\" 3<&0 0</dev/null",
                                          "sh", kSocketActivate};
        // It passes on only what it is told to.
        std::vector<std::string> passed = harness_.helperEnvironment();
        passed.insert(passed.end(), environment_.begin(), environment_.end());
        for (const std::string& entry : passed) {
            launcher.push_back("-E");
            launcher.push_back(entry);
        }
        ChildProcess::Options options = harness_.helperLaunch(environment_, launcher);
        options.inputRedirect = ChildProcess::Redirect::to(listener_.get());
        helper_.emplace(harness_.space().launch(options));
    }

    const HelperHarness& harness_;
    std::vector<std::string> environment_;
    UniqueFd listener_;
    UniqueFd stop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<ChildProcess> helper_;
    std::optional<ChildProcess::ExitStatus> lastExit_;
    int activations_ = 0;
    std::thread thread_;
};

}  // namespace tarnel::testing
