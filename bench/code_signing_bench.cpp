// The static check of a signed application's code (its executable's hash,
// its sealed resources and the requirement), as the helper makes it of a
// caller's bundle: of the application as signed, and of the same application
// whose executable was padded past what a signature may cover (1 GiB,
// sparse), which is refused as modified before a byte of it is hashed. The
// helper's end-to-end test checks that the refusal reads nothing of the
// image; how long it takes is measured here.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "helper/runtime/client_code_validator.hpp"
#include "platform/codesign/local_code_signing.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;

// A signed application in a folder of its own, its executable padded to
// `size` bytes when one is given, and the check the helper makes of it.
class CheckedApplication {
public:
    explicit CheckedApplication(std::uintmax_t size) {
        const fs::path directory = temporary_.path();
        const auto application = testing::buildStandInApplication(directory);
        if (size > 0) fs::resize_file(application.executable, size);
        const auto created = service_.createStaticCode(application.bundle, codesign::flags::none);
        if (!created.value) throw std::runtime_error("the application has no static code");
        code_ = created.value;
        const auto requirement =
            service_.createRequirement(ClientCodeValidator::applicationRequirement, codesign::flags::none);
        if (!requirement.value) throw std::runtime_error("no requirement");
        requirement_ = requirement.value;
    }

    [[nodiscard]] codesign::Status check() const {
        return service_.checkStaticValidity(*code_, codesign::flags::strictValidation, requirement_.get());
    }

private:
    testing::TemporaryDirectory temporary_;
    codesign::LocalCodeSigning service_{testing::SigningAuthority::development().codeSigning()};
    std::shared_ptr<const codesign::StaticCode> code_;
    std::shared_ptr<const codesign::Requirement> requirement_;
};

void StaticCheck(benchmark::State& state, std::uintmax_t size, codesign::Status expected) {
    const CheckedApplication application(size);
    for (auto _ : state) {
        if (application.check() != expected) {
            state.SkipWithError("the check gave another status");
            break;
        }
    }
}

void StaticCheckOfTheApplication(benchmark::State& state) { StaticCheck(state, 0, codesign::status::success); }
void StaticCheckOfAnImagePaddedPastASignature(benchmark::State& state) {
    StaticCheck(state, std::uintmax_t{1} << 30, codesign::status::codeModified);
}

BENCHMARK(StaticCheckOfTheApplication)->Unit(benchmark::kMicrosecond);
BENCHMARK(StaticCheckOfAnImagePaddedPastASignature)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnel
