// The single running instance as a small program, for the tests that start
// it several times at once.
//
//   tarnel-instance-test-program DIRECTORY [URL...]
//
// The instance writes "instance", then "url <hex of the bytes>" for each of
// its own URLs and of every URL handed to it, and "raise" for each start
// without URLs, one line each. A start that handed its URLs over exits 0;
// one that was refused 3; one that reached nothing 4; one that could make neither lock nor socket 5.
// With TARNEL_INSTANCE_CONNECTION_SECONDS set, the instance gives each
// connection that many seconds to send its message. With
// TARNEL_INSTANCE_FILL_DESCRIPTORS set, it then opens the null device until no
// descriptor is left, before it writes "instance", and closes those once its
// standard input ends, writing "released".

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/ui/single_instance.hpp"
#include "common/base/digest.hpp"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string hex(const std::string& bytes) {
    return tarnel::lowercaseHex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: tarnel-instance-test-program DIRECTORY [URL...]\n", stderr);
        return 2;
    }
    QCoreApplication application(argc, argv);
    const std::vector<std::string> urls(argv + 2, argv + argc);
    tarnel::SingleInstance instance(argv[1]);
    if (const char* seconds = std::getenv("TARNEL_INSTANCE_CONNECTION_SECONDS")) {
        instance.setConnectionTime(std::chrono::seconds(std::atoi(seconds)));
    }
    switch (instance.start(urls)) {
        case tarnel::SingleInstance::Outcome::instance: break;
        case tarnel::SingleInstance::Outcome::delivered: return 0;
        case tarnel::SingleInstance::Outcome::refused: return 3;
        case tarnel::SingleInstance::Outcome::unreachable: return 4;
        case tarnel::SingleInstance::Outcome::failed: return 5;
    }
    const bool fill = std::getenv("TARNEL_INSTANCE_FILL_DESCRIPTORS") != nullptr;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    input.setEnabled(fill);
    std::vector<int> fillers;
    if (fill) {
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            fillers.push_back(fd);
        }
    }
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        input.setEnabled(false);
        for (const int fd : fillers) ::close(fd);
        fillers.clear();
        say("released");
    });
    say("instance");
    for (const std::string& url : urls) say("url " + hex(url));
    QObject::connect(&instance, &tarnel::SingleInstance::urlsReceived, [](const std::vector<std::string>& given) {
        for (const std::string& url : given) say("url " + hex(url));
    });
    QObject::connect(&instance, &tarnel::SingleInstance::activationRequested, [] { say("raise"); });
    return QCoreApplication::exec();
}
