#pragma once

// The application's program as the desktop starts it, for the tests and the
// benchmarks: offscreen, in user directories of the caller's own, and
// whether it listens on its instance socket.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/process/child_process.hpp"

extern char** environ;

namespace tarnel::testing {

// The instance socket's name in the program's runtime directory
// (SingleInstance::kSocketName).
inline constexpr std::string_view kApplicationSocketName = "app.tarnel.direct.instance";

// The user directories of a program started in `directory`, by their names
// there: HOME and the XDG data, config and runtime directories.
inline constexpr const char* kApplicationDirectories[] = {"data", "config", "runtime", "home"};

// This process's environment but its display and user directories: the
// program runs offscreen, and HOME and the XDG data, config and runtime
// directories are "home", "data", "config" and "runtime" under `directory`.
inline std::vector<std::string> applicationProgramEnvironment(const std::filesystem::path& directory) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("XDG_") && !text.starts_with("HOME=") && !text.starts_with("QT_QPA_PLATFORM=") &&
            !text.starts_with("DISPLAY=")) {
            environment.emplace_back(text);
        }
    }
    environment.insert(environment.end(),
                       {"QT_QPA_PLATFORM=offscreen", "HOME=" + (directory / "home").string(),
                        "XDG_DATA_HOME=" + (directory / "data").string(),
                        "XDG_CONFIG_HOME=" + (directory / "config").string(),
                        "XDG_RUNTIME_DIR=" + (directory / "runtime").string()});
    return environment;
}

// Starts `program` with `arguments` in the environment above, the user
// directories made 0700 when missing. Its input and output are dropped.
inline ChildProcess startApplicationProgram(const std::filesystem::path& program,
                                            const std::filesystem::path& directory,
                                            std::vector<std::string> arguments) {
    namespace fs = std::filesystem;
    for (const char* name : kApplicationDirectories) {
        fs::create_directory(directory / name);
        fs::permissions(directory / name, fs::perms::owner_all);
    }
    ChildProcess::Options options;
    options.executable = program;
    options.arguments = std::move(arguments);
    options.environment = applicationProgramEnvironment(directory);
    options.inputRedirect = ChildProcess::Redirect::null();
    options.output = ChildProcess::Redirect::null();
    options.error = ChildProcess::Redirect::null();
    return ChildProcess::spawn(options);
}

// Why a program started in `directory` does not listen on its instance
// socket within `seconds`: "the program ended", "the program never
// listened", or "" once it listens.
inline std::string waitUntilListening(const ChildProcess& program, const std::filesystem::path& directory,
                                      double seconds) {
    const std::filesystem::path socket = directory / "runtime" / kApplicationSocketName;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (struct stat status {}; ::lstat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode);) {
        if (!program.isRunning()) return "the program ended";
        if (std::chrono::steady_clock::now() >= end) return "the program never listened";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

}  // namespace tarnel::testing
