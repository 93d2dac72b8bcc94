// The application's look at its own start, alone: first what the
// application does to its process before it looks (not dumpable, the
// effective group made the real and saved one), then "ready"; for each line
// read from its input it judges its start (judgeThisStart, against the group
// its argument names) and prints the cause, or "proven". It ends at the end
// of its input.
//
//   tarnel-start-proof-program GROUP

#include <iostream>
#include <string>

#include "app/tunnel/start_proof.hpp"
#include "platform/process_protection.hpp"

namespace {

const char* nameOf(tarnel::UnprovenStart cause) {
    using tarnel::UnprovenStart;
    switch (cause) {
        case UnprovenStart::groupMissing: return "groupMissing";
        case UnprovenStart::builtWithoutRoot: return "builtWithoutRoot";
        case UnprovenStart::mountedNosuid: return "mountedNosuid";
        case UnprovenStart::placeNotRootsAlone: return "placeNotRootsAlone";
        case UnprovenStart::startedByGroupHolder: return "startedByGroupHolder";
        case UnprovenStart::startedUnderTracer: return "startedUnderTracer";
        case UnprovenStart::programReplaced: return "programReplaced";
        case UnprovenStart::unreadable: return "unreadable";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tarnel-start-proof-program GROUP\n";
        return 2;
    }
    tarnel::ProcessProtection::denyDebuggerAttachment();
    tarnel::ProcessProtection::adoptEffectiveGroup();
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        const auto cause = tarnel::judgeThisStart(argv[1]);
        std::cout << (cause ? nameOf(*cause) : "proven") << std::endl;
    }
    return 0;
}
