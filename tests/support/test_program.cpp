// A small program that the tests start, sign, copy and replace. Once running
// it prints "ready" and then waits for a signal, at most the number of
// seconds given as its argument (default 60), so that it never outlives a
// test for long.
//
// With the argument "--list-descriptors" it prints instead the descriptors
// it was started with, one number a line, and exits: tests check with it
// which descriptors a program started by the code under test inherits.
//
// Started with TARNEL_TEST_PROGRAM_MAP naming a file, it maps that file
// executable when it receives SIGUSR1, as a program that loads a library
// while it runs, and prints "mapped" (or "unmapped" when it could not).
// On SIGUSR2 it makes its real group its effective and saved group too, as
// a set-group-ID program that gives up the group its exec gave it (with
// TARNEL_TEST_PROGRAM_DROP=saved: its saved group only, keeping the group as
// its effective group), and prints "dropped" (or "kept" when it could not).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

int listDescriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return 1;
    const int own = dirfd(directory);  // the listing's own handle is not inherited
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        if (std::atoi(entry->d_name) == own) continue;
        std::printf("%s\n", entry->d_name);
    }
    closedir(directory);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

void mapFile(const char* path) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    const void* mapped = file < 0 ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file, 0);
    if (file >= 0) close(file);
    std::fputs(mapped == MAP_FAILED ? "unmapped\n" : "mapped\n", stdout);
    std::fflush(stdout);
}

void dropGroup() {
    const gid_t real = getgid();
    const char* which = std::getenv("TARNEL_TEST_PROGRAM_DROP");
    const bool savedOnly = which != nullptr && std::strcmp(which, "saved") == 0;
    const int result = savedOnly ? setresgid(static_cast<gid_t>(-1), static_cast<gid_t>(-1), real)
                                 : setresgid(real, real, real);
    std::fputs(result == 0 ? "dropped\n" : "kept\n", stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--list-descriptors") == 0) return listDescriptors();
    const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60;
    const char* toMap = std::getenv("TARNEL_TEST_PROGRAM_MAP");
    // Held back until waited for, so that one sent right after "ready" is not lost.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR2);
    if (toMap != nullptr) sigaddset(&signals, SIGUSR1);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += seconds;
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec rest{end.tv_sec - now.tv_sec, end.tv_nsec - now.tv_nsec};
        if (rest.tv_nsec < 0) {
            rest.tv_nsec += 1000000000L;
            --rest.tv_sec;
        }
        if (rest.tv_sec < 0) break;
        switch (sigtimedwait(&signals, nullptr, &rest)) {
            case SIGUSR1: mapFile(toMap); break;
            case SIGUSR2: dropGroup(); break;
            default: break;
        }
    }
    return 0;
}
