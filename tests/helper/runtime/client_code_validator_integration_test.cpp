/*
 * Tests the client code validator on Linux against real signed fixture bundles, real child
 * processes and this test process's own memory mappings. Each check runs inside outcomeOf, which
 * records the PrivilegedRuntimeError case thrown and every error line logged, so each expectation
 * compares one Outcome holding both. FaultyCodeSigning wraps the real local code-signing service
 * and replaces chosen answers, reaching statuses that real files cannot produce. The fixture gives
 * each test a resolved temporary root, a freshly generated signing authority and a service built
 * from it. Most tests hold a table of cases run in a loop, each case named in its failure
 * messages.
 */
#include "helper/runtime/client_code_validator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/process/runtime_error.hpp"
#include "platform/codesign/local_code_signing.hpp"
#include "platform/codesign/signature_format.hpp"
#include "tests/support/code_signing_support.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::ClientCodeValidator {
namespace {

namespace fs = std::filesystem;
using codesign::CodeSigning;
using codesign::Result;
using codesign::StaticCode;
using Case = PrivilegedRuntimeError::Case;
using testing::FixtureApplication;
using testing::FixtureApplicationOptions;
using testing::SigningAuthority;

using Lines = std::vector<std::string>;

// The real service, with one answer or another replaced: for the statuses that
// real files and processes cannot produce.
class FaultyCodeSigning final : public CodeSigning {
public:
    // The real service is held by reference, so it must outlive this wrapper. Every call whose
    // override is left unset passes straight through to it.
    explicit FaultyCodeSigning(const CodeSigning& real) : real_(real) {}

    // Each optional, once set, is returned in place of the real result on every call of its
    // method, not just the first one. While it is unset, the real service answers.
    std::optional<Result<std::shared_ptr<const codesign::Code>>> guest;
    std::optional<Result<std::shared_ptr<const StaticCode>>> staticCopy;
    std::optional<Result<std::optional<fs::path>>> path;
    std::optional<Result<std::shared_ptr<const StaticCode>>> created;
    std::optional<Result<std::shared_ptr<const codesign::Requirement>>> designated;
    std::optional<Result<std::optional<codesign::SigningInformation>>> information;
    // Makes every createRequirement call fail with invalidRequirement, starting from the very
    // first compile.
    bool requirementsFailToCompile = false;
    // Counts the compiles; from this one on (1 is the first), they fail.
    mutable int compiles = 0;
    // With 2, the first compile goes to the real service and the second and later ones fail:
    // compile 1 passes, compiles 2, 3 and on fail. This reaches a check that compiles the same
    // requirement twice.
    std::optional<int> failFromCompile;

    Result<std::shared_ptr<const codesign::Code>> copyGuest(std::int32_t pid, std::uint32_t flags) const override {
        return guest ? *guest : real_.copyGuest(pid, flags);
    }
    // Never replaced, so every validity verdict comes from the real service, judging the objects
    // it was given.
    codesign::Status checkValidity(const codesign::Code& code, std::uint32_t flags,
                                   const codesign::Requirement* requirement) const override {
        return real_.checkValidity(code, flags, requirement);
    }
    Result<std::shared_ptr<const StaticCode>> copyStaticCode(const codesign::Code& code,
                                                             std::uint32_t flags) const override {
        return staticCopy ? *staticCopy : real_.copyStaticCode(code, flags);
    }
    Result<std::optional<fs::path>> copyPath(const StaticCode& code, std::uint32_t flags) const override {
        return path ? *path : real_.copyPath(code, flags);
    }
    Result<std::shared_ptr<const StaticCode>> createStaticCode(const fs::path& file,
                                                               std::uint32_t flags) const override {
        return created ? *created : real_.createStaticCode(file, flags);
    }
    // `created` answers for a static code made from a path or from a file.
    Result<std::shared_ptr<const StaticCode>> createStaticCodeFromFile(int file, const fs::path& name,
                                                                       std::uint32_t flags) const override {
        return created ? *created : real_.createStaticCodeFromFile(file, name, flags);
    }
    codesign::Status checkStaticValidity(const StaticCode& code, std::uint32_t flags,
                                         const codesign::Requirement* requirement) const override {
        return real_.checkStaticValidity(code, flags, requirement);
    }
    Result<std::shared_ptr<const codesign::Requirement>> copyDesignatedRequirement(const StaticCode& code,
                                                                                   std::uint32_t flags) const override {
        return designated ? *designated : real_.copyDesignatedRequirement(code, flags);
    }
    Result<std::optional<codesign::SigningInformation>> copySigningInformation(const StaticCode& code,
                                                                               std::uint32_t flags) const override {
        return information ? *information : real_.copySigningInformation(code, flags);
    }
    codesign::Status validateFileResource(const StaticCode& code, std::string_view relativePath,
                                          std::string_view bytes, std::uint32_t flags) const override {
        return real_.validateFileResource(code, relativePath, bytes, flags);
    }
    Result<std::shared_ptr<const codesign::Requirement>> createRequirement(std::string_view text,
                                                                           std::uint32_t flags) const override {
        // Counted before the failure test, so the count includes the failing compile itself. The
        // field is mutable because the override is const.
        ++compiles;
        if (requirementsFailToCompile || (failFromCompile && compiles >= *failFromCompile)) {
            // A null object with the invalidRequirement status.
            return {codesign::status::invalidRequirement, nullptr};
        }
        return real_.createRequirement(text, flags);
    }

private:
    const CodeSigning& real_;
};

// The outcome of one check: the error case it threw, if any, and its log lines.
struct Outcome {
    // Empty when the check returned normally. Exceptions of any other type are not caught here and
    // fail the test on their own.
    std::optional<Case> error;
    Lines lines;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Prints the error by its user message, followed by the log lines joined with " | ". A failing
// comparison then shows both the error and the lines on one line.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    out << (outcome.error ? PrivilegedRuntimeError(*outcome.error).message() : std::string("no error"));
    for (const auto& line : outcome.lines) out << " | " << line;
    return out;
}

Outcome outcomeOf(const std::function<void()>& check) {
    // The capture lasts only as long as this call, so each Outcome holds the lines of its own
    // check alone.
    ScopedLogCapture capture;
    Outcome outcome;
    try {
        check();
    } catch (const PrivilegedRuntimeError& error) {
        outcome.error = error.errorCase();
    }
    // Every entry must be an error of the helper's client-validation category. The lines keep
    // their logged order, so the same lines in another order fail the comparison.
    for (const LogEntry& entry : capture.entries()) {
        EXPECT_EQ(entry.subsystem, "app.tarnel.direct.helper");
        EXPECT_EQ(entry.category, "client-validation");
        EXPECT_EQ(entry.level, LogLevel::error);
        outcome.lines.push_back(entry.text);
    }
    return outcome;
}

// Builds the expected stage line: line("application_static_path", 0) gives "client_validation
// stage=application_static_path status=0". Without a status the suffix is left off, which is how
// stages that log no status are matched.
std::string line(const std::string& stage, std::optional<codesign::Status> status = std::nullopt) {
    return "client_validation stage=" + stage + (status ? " status=" + std::to_string(*status) : "");
}

class ClientCodeValidation : public ::testing::Test {
protected:
    testing::TemporaryDirectory temporary_;
    // /proc reports resolved paths, and paths are compared as texts.
    const fs::path root_ = testing::realPath(temporary_.path());
    // A new authority for each test. service_ is declared after it and built from it; a second
    // generated authority's signatures fail this service's requirements, as the stranger cases
    // expect.
    const SigningAuthority authority_ = SigningAuthority::generate();
    const codesign::LocalCodeSigning service_ = authority_.codeSigning();

    // Builds a signed fixture application under root_/folder. Tests give each call its own folder
    // name, such as "good" or "case0".
    FixtureApplication application(const std::string& folder, const FixtureApplicationOptions& options = {}) {
        fs::create_directories(root_ / folder);
        return testing::buildFixtureApplication(root_ / folder, authority_, options);
    }

    // The unique identity the service reports for a file or bundle on disk. Both results are
    // dereferenced without a check, so callers pass only paths that are signed.
    std::string staticIdentity(const fs::path& path) const {
        const auto code = service_.createStaticCode(path, codesign::flags::none);
        return service_.copySigningInformation(*code.value, codesign::flags::none).value->unique;
    }
};

// --- Code mapped into the application -----------------------------------------

// Each case maps one file executable into this process, as the loader maps a
// library, and judges the code mapped into this process; the rest of it (its
// executable and the system's libraries, root's files in root's directories)
// passes. Files of the bundle belong to another user and are judged by the
// bundle's seal.
TEST_F(ClientCodeValidation, JudgesEachFileMappedExecutableByItsKindOwnerPlaceOrSeal) {
    // The nobody user's uid stands for "another user" in the owner checks. Changing owners to it
    // needs root.
    constexpr uid_t nobody = 65534;
    const auto app = application("bundle");
    // Placed inside the bundle after the fixture was built, so the bundle's seal does not cover
    // it.
    const fs::path unsealed = app.bundle / "Contents" / "Frameworks" / "libextra.so";
    fs::create_directories(unsealed.parent_path());
    // Each file gets 64 bytes of filler. chown and chmod then set the exact owner and mode,
    // whatever the write itself applied.
    const auto make = [](const fs::path& path, uid_t owner, mode_t mode) {
        fs::create_directories(path.parent_path());
        files::writeAtomically(path, std::string(64, '\xc3'), mode);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    const auto folder = [](const fs::path& path, uid_t owner, mode_t mode) {
        fs::create_directories(path);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    make(unsealed, nobody, 0644);
    // The whole bundle goes to nobody through lchown, which changes links themselves rather than
    // their targets. Its files are then owned by another user, so only the seal can make them
    // pass.
    for (const auto& entry : fs::recursive_directory_iterator(app.bundle)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    }
    // The recursive iterator does not visit its starting directory, so the bundle folder itself is
    // changed here.
    ASSERT_EQ(::chown(app.bundle.c_str(), nobody, nobody), 0);
    const auto bundleCode = service_.createStaticCode(app.bundle, codesign::flags::none);
    ASSERT_TRUE(bundleCode.value);
    const ValidatedApplication validated{app.bundle, bundleCode.value, ""};

    // "system" is root's with mode 0755, like a system directory. "open" and "open above" are
    // writable by all without the sticky bit, while "shared" is 01777, writable by all but sticky
    // like /tmp, and the table expects only the last of these to pass.
    const fs::path system = root_ / "system";
    folder(system, 0, 0755);
    folder(root_ / "theirs", nobody, 0755);
    folder(root_ / "open", 0, 0777);
    folder(root_ / "open above", 0, 0777);
    folder(root_ / "open above" / "closed", 0, 0755);
    folder(root_ / "shared", 0, 01777);
    const struct {
        const char* what;
        fs::path file;  // made root's, 0644, where not made below
        Outcome expected;
        // Set only for the case whose file is deleted while it is mapped, after which /proc names
        // it with a " (deleted)" suffix. The "named as if removed" case shows that a real file
        // with that suffix in its name still passes.
        bool removeOnceMapped = false;
    } cases[] = {
        {"root's, in root's folders", system / "libroot.so", {}},
        {"spaces in its folder and name", system / "a folder" / "lib with spaces.so", {}},
        {"named as if removed", system / "lib.so (deleted)", {}},
        {"in a sticky folder that all may write", root_ / "shared" / "libroot.so", {}},
        {"another user's", system / "a user's lib.so", {Case::unauthorizedClient, {line("client_mapped_owner")}}},
        {"group-writable", system / "libgroup.so", {Case::unauthorizedClient, {line("client_mapped_writable")}}},
        {"writable by others", system / "libothers.so", {Case::unauthorizedClient, {line("client_mapped_writable")}}},
        {"in another user's folder", root_ / "theirs" / "libroot.so",
         {Case::unauthorizedClient, {line("client_mapped_directory")}}},
        {"in a folder all may write", root_ / "open" / "libroot.so",
         {Case::unauthorizedClient, {line("client_mapped_directory")}}},
        {"below a folder all may write", root_ / "open above" / "closed" / "libroot.so",
         {Case::unauthorizedClient, {line("client_mapped_directory")}}},
        {"removed once mapped", system / "libremoved.so", {Case::unauthorizedClient, {line("client_mapped_deleted")}},
         true},
        {"sealed by the bundle", app.runtime, {}},
        {"in the bundle but not sealed", unsealed,
         {Case::unauthorizedClient, {line("client_mapped_unsealed", codesign::status::resourceNotSealed)}}},
    };
    // These three files get their owners and modes before the loop. The loop creates only the
    // files that do not exist yet, as root's with mode 0644.
    make(system / "a user's lib.so", nobody, 0644);
    make(system / "libgroup.so", 0, 0664);
    make(system / "libothers.so", 0, 0646);

    // A handle matched to this process's identity, so the validator inspects the test process's
    // own mappings.
    const auto self = ProcessInfo::identity(::getpid());
    ASSERT_TRUE(self);
    const auto process = ProcessHandle::openMatching(::getpid(), *self);
    ASSERT_TRUE(process);
    // Maps the file, does `onceMapped`, and judges this process.
    const auto judged = [&](int file, const std::function<void()>& onceMapped) {
        // One page, mapped read and execute and private, as a loader maps a library's code. A
        // failed map is reported, but the judgement still runs.
        void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file, 0);
        EXPECT_NE(mapped, MAP_FAILED);
        onceMapped();
        // Judged while the mapping is in place. It is unmapped only afterwards, so each case
        // leaves the process as it found it.
        const Outcome outcome = outcomeOf([&] { validateLoadedCode(*process, validated, service_); });
        if (mapped != MAP_FAILED) ::munmap(mapped, 4096);
        return outcome;
    };
    // Baseline: the process as it stands must pass, so any later refusal comes from the one
    // mapping a case adds.
    EXPECT_EQ(outcomeOf([&] { validateLoadedCode(*process, validated, service_); }), Outcome{});
    for (const auto& item : cases) {
        // For example, "root's, in root's folders" creates system/libroot.so as root's with mode
        // 0644. The sealed runtime and the unsealed library already exist, so they are left as
        // they are.
        if (!fs::exists(item.file)) make(item.file, 0, 0644);
        // The descriptor stays open until the end of the iteration, after judged has already
        // unmapped the file.
        const UniqueFd file(::open(item.file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file) << item.what;
        EXPECT_EQ(judged(file.get(), [&] { if (item.removeOnceMapped) fs::remove(item.file); }), item.expected)
            << item.what;
    }
    // Code that lives in memory only, with a name of a file that is not there.
    const UniqueFd memory(::memfd_create("jit", MFD_CLOEXEC));
    ASSERT_TRUE(memory);
    ASSERT_EQ(::ftruncate(memory.get(), 4096), 0);
    // memfd_create makes a file that lives only in memory, and the kernel names its mapping like a
    // deleted file. The validator must still report it at its own stage, client_mapped_memfd,
    // rather than client_mapped_deleted.
    EXPECT_EQ(judged(memory.get(), [] {}), (Outcome{Case::unauthorizedClient, {line("client_mapped_memfd")}}));
}

// The executable mapping of `pid` whose maps line `matches`.
std::optional<ProcessInfo::MemoryMapping> executableMapping(
    pid_t pid, const std::function<bool(const ProcessInfo::MemoryMapping&)>& matches) {
    // Reads /proc/<pid>/maps up to 16 << 20 bytes (16 MiB). A missing file gives nullopt.
    const auto text = files::readIfExists("/proc/" + std::to_string(pid) + "/maps", 16 << 20);
    if (!text) return std::nullopt;
    std::size_t start = 0;
    while (start < text->size()) {
        // The last line may lack a newline; end then becomes the text's size, so that line is
        // parsed as well. Lines that do not parse are skipped.
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const auto mapping = ProcessInfo::parseMapsLine(std::string_view(*text).substr(start, end - start));
        start = end + 1;
        // Only executable mappings are offered to matches, and the first match in the maps'
        // address order is returned.
        if (mapping && mapping->executable && matches(*mapping)) return mapping;
    }
    return std::nullopt;
}

// Writes into the memory of `pid` at `address` the bytes that lie there, as
// root writes into any process's memory (/proc/<pid>/mem, which writes even
// where the mapping may not be written): the bytes stay, but the page they
// are on is the process's own copy from then on.
bool rewriteMemory(pid_t pid, std::uint64_t address) {
    // Reads 8 bytes at the address and writes the same 8 back, so the content stays the same and
    // only the page's state changes. Returns false when the open fails or either call moves fewer
    // than 8 bytes.
    const UniqueFd memory(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
    char bytes[8];
    return memory && ::pread(memory.get(), bytes, sizeof bytes, static_cast<off_t>(address)) == sizeof bytes &&
           ::pwrite(memory.get(), bytes, sizeof bytes, static_cast<off_t>(address)) == sizeof bytes;
}

// Code in memory that no file holds, and code written into: mapped into
// this process, and written into a running program by root. The memory the
// process writes to (its heap, its stacks, anonymous memory) holds no code;
// a file mapped executable that the process only reads, private or shared,
// passes as before.
TEST_F(ClientCodeValidation, RefusesCodeThatNoFileHoldsAndCodeWrittenInto) {
    // kPage is the 4096-byte page that the mmap, mprotect and pageOf calls below are sized in.
    constexpr std::size_t kPage = 4096;
    const fs::path system = root_ / "system";
    fs::create_directories(system);
    const fs::path library = system / "libroot.so";
    // Four pages long, so a case can write into one page while the others stay as they were
    // mapped.
    files::writeAtomically(library, std::string(4 * kPage, '\xc3'), 0644);
    // These cases are about memory rather than bundles, so the validated application points at a
    // path that does not exist and holds no static code.
    const ValidatedApplication nowhere{"/nonexistent/Tarnel Direct.app", nullptr, ""};
    const auto self = ProcessInfo::identity(::getpid());
    ASSERT_TRUE(self);
    const auto process = ProcessHandle::openMatching(::getpid(), *self);
    ASSERT_TRUE(process);
    const auto judge = [&](const ProcessHandle& handle) {
        return outcomeOf([&] { validateLoadedCode(handle, nowhere, service_); });
    };
    const Outcome anonymous{Case::unauthorizedClient, {line("client_mapped_anonymous")}};
    const Outcome written{Case::unauthorizedClient, {line("client_mapped_written")}};
    // Baseline: the process must pass before any case adds a mapping.
    ASSERT_EQ(judge(*process), Outcome{});

    const UniqueFd file(::open(library.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    // Each call maps the library's four pages, read and execute, private or shared as the caller
    // asks.
    const auto fileCode = [&](int flags) {
        return static_cast<char*>(::mmap(nullptr, 4 * kPage, PROT_READ | PROT_EXEC, flags, file.get(), 0));
    };
    const struct {
        const char* what;
        // Maps what is judged into this process: four pages, unmapped after.
        std::function<char*()> map;
        Outcome expected;
    } cases[] = {
        {"anonymous memory, executable",
         [] {
             // Executable anonymous memory with nothing written into it is refused all the same.
             return static_cast<char*>(
                 ::mmap(nullptr, 4 * kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
         },
         anonymous},
        {"anonymous memory, writable and executable, with code in it",
         [] {
             // Writable and executable at once, with one byte written so the memory holds code.
             auto* memory = static_cast<char*>(::mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE | PROT_EXEC,
                                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
             if (memory != MAP_FAILED) memory[0] = '\xc3';
             return memory;
         },
         anonymous},
        {"a file's code moved into anonymous memory at its address",
         [&] {
             // The file's code is copied into new anonymous memory, made read and execute, then
             // moved by mremap onto the file mapping's own address, replacing it. The bytes and
             // address are the file's, but nothing backs them. MREMAP_FIXED requires
             // MREMAP_MAYMOVE.
             char* code = fileCode(MAP_PRIVATE);
             if (code == MAP_FAILED) return code;
             void* copy = ::mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             std::memcpy(copy, code, 4 * kPage);
             ::mprotect(copy, 4 * kPage, PROT_READ | PROT_EXEC);
             return static_cast<char*>(::mremap(copy, 4 * kPage, 4 * kPage, MREMAP_MAYMOVE | MREMAP_FIXED, code));
         },
         anonymous},
        {"a file's code, read", [&] {
             char* code = fileCode(MAP_PRIVATE);
             // Each of the four pages is read once into a volatile sum, so every page is touched.
             // Reading must not count as written.
             volatile char sum = 0;
             if (code != MAP_FAILED) for (std::size_t at = 0; at < 4 * kPage; at += kPage) sum = sum + code[at];
             return code;
         },
         {}},
        {"a file's code, shared", [&] { return fileCode(MAP_SHARED); }, {}},
        {"a file's code, made writable, written and made executable again",
         [&] {
             // Only the second page is made writable, written and made executable again. Its
             // protection ends where it started, so the validator must detect the write from the
             // page's state rather than from its permissions.
             char* code = fileCode(MAP_PRIVATE);
             if (code == MAP_FAILED) return code;
             ::mprotect(code + kPage, kPage, PROT_READ | PROT_WRITE);
             code[kPage] = '\xc3';
             ::mprotect(code + kPage, kPage, PROT_READ | PROT_EXEC);
             return code;
         },
         written},
        {"a file's code, its bytes written again through /proc/self/mem",
         [&] {
             char* code = fileCode(MAP_PRIVATE);
             // The third page (offset 2 × 4096) is rewritten with its own bytes through
             // /proc/self/mem. The content does not change, so only the page's state can show the
             // write.
             if (code != MAP_FAILED && !rewriteMemory(::getpid(), reinterpret_cast<std::uintptr_t>(code) + 2 * kPage)) {
                 ADD_FAILURE() << "/proc/self/mem was not written";
             }
             return code;
         },
         written},
    };
    // Each map returns the start of four pages; unmapping them after the check restores the
    // baseline for the next case.
    for (const auto& item : cases) {
        char* mapped = item.map();
        ASSERT_NE(mapped, MAP_FAILED) << item.what;
        EXPECT_EQ(judge(*process), item.expected) << item.what;
        ::munmap(mapped, 4 * kPage);
    }
    // A name given to anonymous memory is no name of the kernel's.
    char* named = static_cast<char*>(::mmap(nullptr, kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(named, MAP_FAILED);
    // PR_SET_VMA_ANON_NAME names the region, and maps then shows it as "[anon:vdso]", bracketed
    // like the kernel's own "[vdso]". Kernels without the feature fail the call, and the case is
    // only noted.
    if (::prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, named, kPage, "vdso") == 0) {
        EXPECT_TRUE(executableMapping(::getpid(), [&](const auto& m) { return m.path == "[anon:vdso]"; }));
        EXPECT_EQ(judge(*process), anonymous) << "[anon:vdso]";
    } else {
        std::cout << "[ NOTE     ] this kernel names no anonymous memory\n";
    }
    ::munmap(named, kPage);
    // With the named region gone, the process passes again.
    EXPECT_EQ(judge(*process), Outcome{});
    // Memory that the kernel names in brackets as it names its own code, but
    // that the process writes: a page of the heap (used, and one not used
    // yet, which no written page gives away), and one of the stack this runs
    // on, each made executable. None is the kernel's code.
    const auto pageOf = [](const void* address) {
        // Rounds an address down to the start of its page by clearing the low 12 bits: 0x12345
        // gives 0x12000.
        return reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{kPage - 1});
    };
    // Where the kernel placed the program's arguments (startstack, field 28
    // of /proc/self/stat): its page is the one the kernel names "[stack]"
    // whatever else of the stack an mprotect splits off. The bytes from there
    // up are the kernel's copy of the arguments, which no function's frame
    // holds; the page's first byte may lie in a frame further down (one of
    // the test runner's), which this test must not touch.
    const auto startStack = [] {
        // The command name in parentheses can hold spaces or ")", so parsing starts two characters
        // after the last ")", skipping it and the space that follows, at field 3. The loop reads
        // fields 3 through 28 and leaves field 28 in field.
        const std::string stat = files::readIfExists("/proc/self/stat").value_or("");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int number = 3; number <= 28 && fields >> field; ++number) {
        }
        return reinterpret_cast<char*>(static_cast<std::uintptr_t>(std::stoull(field)));
    };
    // Three pages past the old break. Both heap pages below lie wholly inside them: with heap at
    // 0x...0800, they start at 0x...1000 and 0x...2000 and end by 0x...3000, before heap + 3 pages
    // at 0x...3800.
    char* const heap = static_cast<char*>(::sbrk(3 * kPage));
    ASSERT_NE(heap, reinterpret_cast<char*>(-1));
    char* const arguments = startStack();
    const struct {
        const char* name;
        char* page;
        // A byte of the page that is written to, as the process uses it;
        // none: the page is never touched.
        char* used;
    } bracketed[] = {
        {"[heap]", pageOf(heap + kPage), pageOf(heap + kPage)},
        {"[heap]", pageOf(heap + kPage) + kPage, nullptr},
        {"[stack]", pageOf(arguments), arguments},
    };
    for (const auto& item : bracketed) {
        // Made writable and executable together. mprotect splits the page off its region, which
        // maps still names [heap] or [stack].
        ASSERT_EQ(::mprotect(item.page, kPage, PROT_READ | PROT_WRITE | PROT_EXEC), 0) << item.name;
        if (item.used != nullptr) {
            // A volatile read and write of the same byte: the page becomes written while its
            // content stays the same.
            volatile char* const byte = item.used;
            *byte = *byte;
        }
        // Confirms that maps still shows the bracketed name for the page, so the refusal concerns
        // a kernel-style name and not an anonymous entry.
        EXPECT_TRUE(executableMapping(::getpid(), [&](const auto& m) { return m.path == item.name; })) << item.name;
        EXPECT_EQ(judge(*process), anonymous) << item.name;
        // Execute is taken away again while read and write stay, so the heap and stack stay usable
        // and the next case starts from a process that passes.
        ASSERT_EQ(::mprotect(item.page, kPage, PROT_READ | PROT_WRITE), 0) << item.name;
    }
    EXPECT_EQ(judge(*process), Outcome{});

    // A running program whose code root writes into, the same bytes again:
    // in its own executable, in the C library, in the vdso.
    const struct {
        const char* what;
        std::function<bool(const ProcessInfo::MemoryMapping&)> mapping;
    } programs[] = {
        {"its executable", [](const auto& m) { return m.path == testing::realPath(TARNEL_TEST_PROGRAM).string(); }},
        {"the C library", [](const auto& m) { return m.path.find("/libc.so") != std::string::npos; }},
        {"the vdso", [](const auto& m) { return m.path == "[vdso]"; }},
    };
    for (const auto& item : programs) {
        // A new child for each target, since a page once rewritten stays the child's own copy for
        // the rest of its life.
        auto child = testing::startProgram(TARNEL_TEST_PROGRAM, {"30"});
        const auto identity = ProcessInfo::identity(child.pid());
        ASSERT_TRUE(identity) << item.what;
        const auto program = ProcessHandle::openMatching(child.pid(), *identity);
        ASSERT_TRUE(program) << item.what;
        // Judged untouched first, so the refusal after the rewrite comes from the rewrite alone.
        // The rewrite goes to the first bytes of the matched mapping.
        EXPECT_EQ(judge(*program), Outcome{}) << item.what;
        const auto mapping = executableMapping(child.pid(), item.mapping);
        ASSERT_TRUE(mapping) << item.what;
        ASSERT_TRUE(rewriteMemory(child.pid(), mapping->start)) << item.what;
        EXPECT_EQ(judge(*program), written) << item.what;
    }
}

// A file is judged at the path the kernel names for it only when that path
// leads to it: not when the name holds a newline (which the maps write as
// "\012"), not when another file is mounted over the path, and not when the
// mount it was mapped through is gone (the kernel then names it from that
// mount's root). The same file mounted at another path of root's passes.
TEST_F(ClientCodeValidation, TheFileAtThePathTheKernelNamesMustBeTheMappedFile) {
    const fs::path system = root_ / "system";
    fs::create_directories(system / "mounted");
    fs::create_directories(system / "detached");
    // All four files start with the same bytes; libother.so is then rewritten with other bytes, so
    // the file mounted over libroot.so differs from it in content.
    for (const char* name : {"lib\nline.so", "libroot.so", "libother.so", "detached/libroot.so"}) {
        files::writeAtomically(system / name, std::string(4096, '\xc3'), 0644);
    }
    files::writeAtomically(system / "libother.so", std::string(4096, '\x90'), 0644);
    const ValidatedApplication nowhere{"/nonexistent/Tarnel Direct.app", nullptr, ""};
    const auto self = ProcessInfo::identity(::getpid());
    ASSERT_TRUE(self);
    const auto process = ProcessHandle::openMatching(::getpid(), *self);
    ASSERT_TRUE(process);
    const Outcome path{Case::unauthorizedClient, {line("client_mapped_path")}};

    // The mounts are made in a mount namespace of this thread's own, left
    // when the test ends.
    const UniqueFd original(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(original);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    struct Return {
        int namespaceFile;
        ~Return() { EXPECT_EQ(::setns(namespaceFile, CLONE_NEWNS), 0) << std::strerror(errno); }
    } back{original.get()};
    // The recursive private remount keeps the bind mounts below from spreading to the namespace
    // this thread came from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);

    const struct {
        const char* what;
        fs::path mapped;
        std::function<void()> onceMapped;
        std::function<void()> undo;
        Outcome expected;
    } cases[] = {
        {"a newline in its name", system / "lib\nline.so", [] {}, [] {}, path},
        {"another file mounted over its path", system / "libroot.so",
         [&] { ASSERT_EQ(::mount((system / "libother.so").c_str(), (system / "libroot.so").c_str(), nullptr, MS_BIND,
                                 nullptr), 0); },
         [&] { ::umount2((system / "libroot.so").c_str(), MNT_DETACH); }, path},
        {"mapped through a mount that is gone since", system / "mounted" / "libroot.so",
         [&] { ::umount2((system / "mounted").c_str(), MNT_DETACH); }, [] {}, path},
        {"mapped through a mount of a folder of root's", system / "mounted" / "libroot.so", [] {},
         [&] { ::umount2((system / "mounted").c_str(), MNT_DETACH); }, {}},
    };
    for (const auto& item : cases) {
        // Each case starts by bind-mounting detached onto mounted, so system/mounted/libroot.so is
        // detached/libroot.so seen through that mount. The detach at the end of the loop restores
        // the same state for the next case.
        ASSERT_EQ(::mount((system / "detached").c_str(), (system / "mounted").c_str(), nullptr, MS_BIND, nullptr), 0);
        const UniqueFd file(::open(item.mapped.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file) << item.what;
        // Mapped before onceMapped changes any mount, so the kernel's name for the mapping comes
        // from the mounts as they were at that point.
        void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.get(), 0);
        ASSERT_NE(mapped, MAP_FAILED) << item.what;
        item.onceMapped();
        EXPECT_EQ(outcomeOf([&] { validateLoadedCode(*process, nowhere, service_); }), item.expected) << item.what;
        ::munmap(mapped, 4096);
        // In the last case undo already detaches the mount, and the second detach that follows
        // then finds nothing to detach; its result is not checked.
        item.undo();
        ::umount2((system / "mounted").c_str(), MNT_DETACH);
    }
}

// Refused when what is mapped cannot be read: the maps of a process that has
// exited, and a file of the bundle too large to be read through its mapping.
TEST_F(ClientCodeValidation, RefusesACallerWhoseMappedCodeCannotBeRead) {
    const Outcome unreadable{Case::unauthorizedClient, {line("client_mapped_unreadable")}};
    const auto app = application("bundle");
    const auto bundleCode = service_.createStaticCode(app.bundle, codesign::flags::none);
    ASSERT_TRUE(bundleCode.value);
    const ValidatedApplication validated{app.bundle, bundleCode.value, ""};

    auto child = testing::startProgram(TARNEL_TEST_PROGRAM, {"30"});
    const auto identity = ProcessInfo::identity(child.pid());
    ASSERT_TRUE(identity);
    // The handle stays open while the child is stopped. The test then expects the maps of the
    // exited process to be refused as unreadable rather than passing with nothing judged.
    const auto exited = ProcessHandle::openMatching(child.pid(), *identity);
    ASSERT_TRUE(exited);
    EXPECT_EQ(outcomeOf([&] { validateLoadedCode(*exited, validated, service_); }), Outcome{});
    ASSERT_TRUE(child.stop(1.0, 1.0));
    EXPECT_EQ(outcomeOf([&] { validateLoadedCode(*exited, validated, service_); }), unreadable);

    // Sparse: more than a code file may hold on record, next to nothing on disk.
    const fs::path huge = app.bundle / "Contents" / "Frameworks" / "libhuge.so";
    fs::create_directories(huge.parent_path());
    files::writeAtomically(huge, std::string(4096, '\xc3'), 0644);
    // One byte past maximumCodeFileSize in size, while only its first page holds data.
    fs::resize_file(huge, codesign::layout::maximumCodeFileSize + 1);
    const auto self = ProcessInfo::identity(::getpid());
    ASSERT_TRUE(self);
    const auto process = ProcessHandle::openMatching(::getpid(), *self);
    ASSERT_TRUE(process);
    const UniqueFd file(::open(huge.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // Refused while the large file is mapped. After munmap the same process passes again, so the
    // refusal came from that mapping alone.
    EXPECT_EQ(outcomeOf([&] { validateLoadedCode(*process, validated, service_); }), unreadable);
    ::munmap(mapped, 4096);
    EXPECT_EQ(outcomeOf([&] { validateLoadedCode(*process, validated, service_); }), Outcome{});
}

// --- The application --------------------------------------------------------

TEST_F(ClientCodeValidation, AdmitsAProcessOfTheSignedApplicationAndChecksAgainEveryTime) {
    const auto app = application("good");
    auto child = testing::startProgram(app.executable);
    ValidatedApplication validated;
    // The validated url is the bundle rather than the executable inside it. The identity is 32
    // characters long and equals the bundle's static identity on disk.
    EXPECT_EQ(outcomeOf([&] { validated = validateApplication(child.pid(), service_); }), Outcome{});
    EXPECT_EQ(validated.url, app.bundle);
    EXPECT_EQ(validated.codeIdentity.size(), 32u);
    EXPECT_EQ(validated.codeIdentity, staticIdentity(app.bundle));
    EXPECT_EQ(service_.copyPath(*validated.staticCode, codesign::flags::none).value, app.bundle);

    // Checked from several threads at once, it gives the same answer.
    std::vector<std::future<std::string>> checks;
    for (int index = 0; index < 4; ++index) {
        // Four concurrent validations of the same pid. A clash between them would show as an
        // identity that differs, or as an exception rethrown by get().
        checks.push_back(std::async(std::launch::async, [&] {
            return validateApplication(child.pid(), service_).codeIdentity;
        }));
    }
    for (auto& check : checks) EXPECT_EQ(check.get(), validated.codeIdentity);

    // Nothing is remembered: a bundle changed since is judged as it is now.
    files::writeAtomically(app.infoPlist, "<plist/>", 0644);
    EXPECT_EQ(outcomeOf([&] { (void)validateApplication(child.pid(), service_); }),
              (Outcome{Case::unauthorizedClient, {line("live_requirement", codesign::status::codeModified)}}));
}

TEST_F(ClientCodeValidation, RefusesCallersThatAreNotTheSignedApplication) {
    // A second authority with an anchor of its own, so its signatures fail the requirements of
    // service_.
    const auto stranger = SigningAuthority::generate();
    const struct {
        const char* what;
        std::function<fs::path(const fs::path& folder)> make;  // gives the executable to start
        Outcome expected;
    } cases[] = {
        {"another bundle identifier in the Info.plist",
         [&](const fs::path& folder) {
             FixtureApplicationOptions options;
             options.bundleIdentifier = "app.tarnel.other";
             // The Info.plist names another bundle while the signing identifier is the expected
             // one, so the refusal comes from the bundle identifier check alone.
             options.signingIdentifier = "app.tarnel.direct";
             return testing::buildFixtureApplication(folder, authority_, options).executable;
         },
         {Case::unauthorizedClient, {line("bundle_identifier")}}},
        {"no Info.plist",
         [&](const fs::path& folder) {
             const auto app = testing::buildFixtureApplication(folder, authority_);
             fs::remove(app.infoPlist);
             return app.executable;
         },
         {Case::unauthorizedClient, {line("live_requirement", codesign::status::codeModified)}}},
        {"outside any .app",
         [&](const fs::path& folder) {
             // A correctly signed executable that sits outside any bundle. The expected Outcome
             // holds no log line, so this refusal must log nothing.
             authority_.signCopy(testing::testProgram(), folder / "Tarnel Direct", "app.tarnel.direct");
             return folder / "Tarnel Direct";
         },
         {Case::unauthorizedClient, {}}},
        {"in Good.APP",
         [&](const fs::path& folder) {
             FixtureApplicationOptions options;
             // The name ends in ".APP" rather than ".app", and it must still be refused.
             options.bundleName = "Good.APP";
             return testing::buildFixtureApplication(folder, authority_, options).executable;
         },
         {Case::unauthorizedClient, {}}},
        {"unsigned",
         [&](const fs::path& folder) {
             FixtureApplicationOptions options;
             options.signBundle = false;
             return testing::buildFixtureApplication(folder, authority_, options).executable;
         },
         {Case::unauthorizedClient, {line("live_requirement", codesign::status::notSigned)}}},
        {"signed under another anchor",
         [&](const fs::path& folder) { return testing::buildFixtureApplication(folder, stranger).executable; },
         {Case::unauthorizedClient, {line("live_requirement", codesign::status::requirementFailed)}}},
        {"signed as another identifier",
         [&](const fs::path& folder) {
             FixtureApplicationOptions options;
             options.signingIdentifier = "app.tarnel.directx";
             return testing::buildFixtureApplication(folder, authority_, options).executable;
         },
         {Case::unauthorizedClient, {line("live_requirement", codesign::status::requirementFailed)}}},
        {"signed by another team",
         [&](const fs::path& folder) {
             return testing::buildFixtureApplication(folder, authority_.withTeam("OTHERTEAM1")).executable;
         },
         {Case::unauthorizedClient, {line("live_requirement", codesign::status::requirementFailed)}}},
        {"an executable signed on its own inside the bundle",
         [&](const fs::path& folder) {
             FixtureApplicationOptions options;
             options.signBundle = false;
             const auto app = testing::buildFixtureApplication(folder, authority_, options);
             // The bundle is unsigned while the executable inside carries its own signature. The
             // code found for the process then reports a path other than the bundle, refused at
             // application_static_path with status 0.
             authority_.signCopy(testing::testProgram(), app.executable, "app.tarnel.direct");
             return app.executable;
         },
         {Case::unauthorizedClient, {line("application_static_path", 0)}}},
        {"an executable signed on its own deeper in the bundle",
         [&](const fs::path& folder) {
             const auto app = testing::buildFixtureApplication(folder, authority_);
             fs::create_directories(app.bundle / "Contents" / "Helpers");
             authority_.signCopy(testing::testProgram(), app.bundle / "Contents" / "Helpers" / "helper",
                                 "app.tarnel.direct");
             return app.bundle / "Contents" / "Helpers" / "helper";
         },
         {Case::unauthorizedClient, {line("application_static_path", 0)}}},
    };
    int index = 0;
    for (const auto& example : cases) {
        SCOPED_TRACE(example.what);
        // Each case builds into its own numbered folder under root_, so no two cases share files.
        // The child started from the returned executable stays running during the check.
        const fs::path folder = root_ / std::to_string(index++);
        fs::create_directories(folder);
        auto child = testing::startProgram(example.make(folder));
        EXPECT_EQ(outcomeOf([&] { (void)validateApplication(child.pid(), service_); }), example.expected);
    }

    // A process that has exited.
    const auto app = application("exited");
    auto child = testing::startProgram(app.executable);
    // Once the child has been stopped, its pid names no process, hence noSuchProcess at
    // guest_code.
    ASSERT_TRUE(child.stop(1.0, 1.0));
    EXPECT_EQ(outcomeOf([&] { (void)validateApplication(child.pid(), service_); }),
              (Outcome{Case::unauthorizedClient, {line("guest_code", codesign::status::noSuchProcess)}}));
}

// --- The runtime in the bundle ----------------------------------------------

TEST_F(ClientCodeValidation, TheBundledRuntimeIsAnExecutableFileSignedByTheTeam) {
    const auto app = application("good");
    ValidatedRuntime runtime;
    // Redundant components of the application path are standardized away.
    EXPECT_EQ(outcomeOf([&] {
                  // app.bundle/Contents/../. reduces to app.bundle, and sourceURL must equal the
                  // plain runtime path under it.
                  runtime = validateBundledRuntime(app.bundle / "Contents" / ".." / ".", service_);
              }),
              Outcome{});
    EXPECT_EQ(runtime.sourceURL, app.runtime);
    EXPECT_EQ(runtime.codeIdentity, staticIdentity(app.runtime));
    EXPECT_EQ(runtime.designatedRequirement->text(),
              R"(identifier "sing-box" and anchor apple generic and certificate leaf[subject.OU] = "QK7W2M9XRT")");

    const auto stranger = SigningAuthority::generate();
    const struct {
        const char* what;
        std::function<void(const FixtureApplication&)> change;
        Outcome expected;
    } cases[] = {
        // Refused for its place and kind before any signature is read.
        {"a link to a signed runtime",
         [](const FixtureApplication& a) {
             // The signed runtime moves next to the bundle and a link takes its place. The link's
             // target is valid, so only the link itself can be the reason for the refusal.
             fs::rename(a.runtime, a.bundle.parent_path() / "sing-box");
             fs::create_symlink(a.bundle.parent_path() / "sing-box", a.runtime);
         },
         {Case::invalidBundledBinary, {}}},
        {"mode 0644", [](const FixtureApplication& a) { fs::permissions(a.runtime, fs::perms(0644)); },
         {Case::invalidBundledBinary, {}}},
        {"a directory",
         [](const FixtureApplication& a) {
             fs::remove(a.runtime);
             fs::create_directory(a.runtime);
         },
         {Case::invalidBundledBinary, {}}},
        {"missing", [](const FixtureApplication& a) { fs::remove(a.runtime); }, {Case::invalidBundledBinary, {}}},
        // Refused for its signature.
        {"unsigned", [](const FixtureApplication& a) { testing::copyFile(testing::testProgram(), a.runtime); },
         {Case::invalidCodeSignature, {line("runtime_static", codesign::status::notSigned)}}},
        {"changed", [](const FixtureApplication& a) { testing::flipByte(a.runtime, 0); },
         {Case::invalidCodeSignature, {line("runtime_static", codesign::status::codeModified)}}},
        {"signed under another anchor",
         [&](const FixtureApplication& a) { stranger.signCopy(testing::testProgram(), a.runtime, "sing-box"); },
         {Case::invalidCodeSignature, {line("runtime_static", codesign::status::requirementFailed)}}},
        {"signed by another team",
         [&](const FixtureApplication& a) {
             authority_.withTeam("OTHERTEAM1").signCopy(testing::testProgram(), a.runtime, "sing-box");
         },
         {Case::invalidCodeSignature, {line("runtime_static", codesign::status::requirementFailed)}}},
    };
    int index = 0;
    for (const auto& example : cases) {
        SCOPED_TRACE(example.what);
        // A new application for each case, since each change damages that application's runtime.
        const auto changed = application("case" + std::to_string(index++));
        example.change(changed);
        EXPECT_EQ(outcomeOf([&] { (void)validateBundledRuntime(changed.bundle, service_); }), example.expected);
    }
    // Every refusal for the runtime's place or kind shows the user this one message.
    EXPECT_EQ(PrivilegedRuntimeError(Case::invalidBundledBinary).message(),
              "The signed tunnel runtime could not be verified.");

    // The launch recovery's prefix names its stages.
    const auto restore = application("restore");
    // validateRuntimeStatic tags its lines with the prefix it is given. A file that is missing
    // fails already when its static code is created, logged as the prefix plus "_create" with
    // unreadable.
    testing::copyFile(testing::testProgram(), restore.runtime);
    EXPECT_EQ(outcomeOf([&] { (void)validateRuntimeStatic(restore.runtime, "runtime_staged_restore", service_); }),
              (Outcome{Case::invalidCodeSignature, {line("runtime_staged_restore", codesign::status::notSigned)}}));
    EXPECT_EQ(outcomeOf([&] {
                  (void)validateRuntimeStatic(restore.bundle / "missing", "runtime_staged_restore", service_);
              }),
              (Outcome{Case::invalidCodeSignature,
                       {line("runtime_staged_restore_create", codesign::status::unreadable)}}));
}

TEST_F(ClientCodeValidation, ARuntimeCopyMustHoldTheBytesTheApplicationSeals) {
    const auto app = application("good");
    auto process = testing::startProgram(app.executable);
    const auto validated = validateApplication(process.pid(), service_);

    testing::copyFile(app.runtime, root_ / "copy");
    // An exact copy of the sealed runtime passes even outside the bundle, so the bundle's seal is
    // what judges it.
    EXPECT_EQ(outcomeOf([&] { validateSealedRuntimeResource(root_ / "copy", *validated.staticCode, service_); }),
              Outcome{});
    // Signed by the team, valid on its own, but not the sealed bytes.
    authority_.signCopy(testing::testProgram(), root_ / "resigned", "sing-box");
    // The copy is signed by the team under the runtime's identifier and passes on its own, yet its
    // bytes differ, so the seal refuses it with resourcesModified.
    EXPECT_NO_THROW((void)validateRuntimeStatic(root_ / "resigned", "runtime_static", service_));
    EXPECT_EQ(outcomeOf([&] { validateSealedRuntimeResource(root_ / "resigned", *validated.staticCode, service_); }),
              (Outcome{Case::invalidCodeSignature, {line("runtime_resource_seal", codesign::status::resourcesModified)}}));
    // A missing file and a directory both fail while being read, before any seal comparison, and
    // as invalidBundledBinary rather than as a signature error.
    EXPECT_EQ(outcomeOf([&] { validateSealedRuntimeResource(root_ / "missing", *validated.staticCode, service_); }),
              (Outcome{Case::invalidBundledBinary, {line("runtime_resource_read")}}));
    fs::create_directory(root_ / "folder");
    EXPECT_EQ(outcomeOf([&] { validateSealedRuntimeResource(root_ / "folder", *validated.staticCode, service_); }),
              (Outcome{Case::invalidBundledBinary, {line("runtime_resource_read")}}));

    // The application's own check leaves resources to this one.
    testing::flipByte(app.runtime, 0);
    // With a byte of the bundled runtime flipped, the application's own check still returns the
    // same identity. Only the resource check refuses the runtime.
    EXPECT_EQ(validateApplication(process.pid(), service_).codeIdentity, validated.codeIdentity);
    EXPECT_EQ(outcomeOf([&] { validateSealedRuntimeResource(app.runtime, *validated.staticCode, service_); }),
              (Outcome{Case::invalidCodeSignature, {line("runtime_resource_seal", codesign::status::resourcesModified)}}));
}

TEST_F(ClientCodeValidation, AStagedCopyAndTheRunningRuntimeKeepThePreparedIdentity) {
    const auto app = application("good");
    const ValidatedRuntime runtime = validateBundledRuntime(app.bundle, service_);
    testing::copyFile(runtime.sourceURL, root_ / "staged");
    std::string staged;
    EXPECT_EQ(outcomeOf([&] { staged = validateStagedRuntime(root_ / "staged", *runtime.designatedRequirement, service_); }),
              Outcome{});
    // The staged copy keeps the identity prepared from the bundle, even though it sits at another
    // path.
    EXPECT_EQ(staged, runtime.codeIdentity);

    authority_.signCopy(testing::testProgram(), root_ / "other", "sing-box-other");
    // Same team but another identifier, so it fails the runtime's designated requirement.
    EXPECT_EQ(outcomeOf([&] { (void)validateStagedRuntime(root_ / "other", *runtime.designatedRequirement, service_); }),
              (Outcome{Case::invalidCodeSignature, {line("runtime_staged_static", codesign::status::requirementFailed)}}));
    EXPECT_EQ(outcomeOf([&] { (void)validateStagedRuntime(root_ / "none", *runtime.designatedRequirement, service_); }),
              (Outcome{Case::invalidCodeSignature,
                       {line("runtime_staged_static_create", codesign::status::unreadable)}}));

    // The running runtime: its identity is its image's, even once a
    // differently signed build has been renamed over its file.
    auto child = testing::startProgram(root_ / "staged");
    std::string live;
    EXPECT_EQ(outcomeOf([&] { live = validateLiveRuntime(child.pid(), *runtime.designatedRequirement, service_); }),
              Outcome{});
    EXPECT_EQ(live, runtime.codeIdentity);
    authority_.signCopy(testing::testProgram(), root_ / "staged.new", "sing-box");
    fs::rename(root_ / "staged.new", root_ / "staged");
    // Renaming a new file over the path does not change the running image. The live check still
    // returns the prepared identity, while the file now at that path has another static identity.
    EXPECT_EQ(validateLiveRuntime(child.pid(), *runtime.designatedRequirement, service_), runtime.codeIdentity);
    EXPECT_NE(staticIdentity(root_ / "staged"), runtime.codeIdentity);

    auto stranger = testing::startProgram(root_ / "other");
    EXPECT_EQ(outcomeOf([&] { (void)validateLiveRuntime(stranger.pid(), *runtime.designatedRequirement, service_); }),
              (Outcome{Case::invalidCodeSignature,
                       {line("runtime_live_requirement", codesign::status::requirementFailed)}}));
    ASSERT_TRUE(child.stop(1.0, 1.0));
    // Once stopped, the child's pid names no process, so the live check fails at its first stage,
    // runtime_live_guest.
    EXPECT_EQ(outcomeOf([&] { (void)validateLiveRuntime(child.pid(), *runtime.designatedRequirement, service_); }),
              (Outcome{Case::invalidCodeSignature, {line("runtime_live_guest", codesign::status::noSuchProcess)}}));
}

TEST_F(ClientCodeValidation, TheStandInRuntimeAsTheBuildSignsItIsAccepted) {
    // The build's development anchor and team, and the stand-in it signed.
    const SigningAuthority development = SigningAuthority::development();
    // The development authority signs the fixture, so a service built from it accepts what the
    // build signed.
    const codesign::LocalCodeSigning service = development.codeSigning();
    FixtureApplicationOptions options;
    options.runtime = TARNEL_SIGNED_SING_BOX;
    options.runtimeIdentifier = std::nullopt;  // sealed as the build signed it
    fs::create_directories(root_ / "development");
    const auto app = testing::buildFixtureApplication(root_ / "development", development, options);
    ValidatedRuntime runtime;
    EXPECT_EQ(outcomeOf([&] { runtime = validateBundledRuntime(app.bundle, service); }), Outcome{});
    EXPECT_EQ(runtime.designatedRequirement->text(),
              R"(identifier "sing-box" and anchor apple generic and certificate leaf[subject.OU] = "QK7W2M9XRT")");
    EXPECT_EQ(outcomeOf([&] {
                  // The build's signed file, taken from outside the bundle, must match the seal of
                  // the bundle built around it.
                  validateSealedRuntimeResource(TARNEL_SIGNED_SING_BOX, *service.createStaticCode(app.bundle, 0).value,
                                                service);
              }),
              Outcome{});
}

TEST_F(ClientCodeValidation, TheExecutablePathOfAProcessReplacesInvalidUtf8) {
    const fs::path program = root_ / "caf\xE9 \xFF\xC3";
    testing::copyFile(testing::testProgram(), program);
    auto child = testing::startProgram(program);
    EXPECT_EQ(executableURL(child.pid()), root_ / "caf\uFFFD \uFFFD\uFFFD");
    ASSERT_TRUE(child.stop(1.0, 1.0));
    // After the child exits, no executable path is left to read, so executableURL gives nullopt.
    EXPECT_EQ(executableURL(child.pid()), std::nullopt);  // exited
}

// --- Answers that real files cannot give --------------------------------------

TEST_F(ClientCodeValidation, EveryOtherFailingCallHasItsStageAndError) {
    const auto app = application("good");
    auto process = testing::startProgram(app.executable);
    const ValidatedRuntime runtime = validateBundledRuntime(app.bundle, service_);
    auto runtimeProcess = testing::startProgram(app.runtime);
    // Two processes stay running, the application for the application checks and its bundled
    // runtime for the live ones. Each lambda below fixes its arguments, so a case picks only a
    // fault and a check.
    const auto pid = process.pid();
    const auto runtimePid = runtimeProcess.pid();
    const auto& requirement = *runtime.designatedRequirement;
    const codesign::Status failed = codesign::status::operationFailed;
    const codesign::SigningInformation empty;  // no identity

    const auto application = [&](const CodeSigning& s) { (void)validateApplication(pid, s); };
    const auto bundled = [&](const CodeSigning& s) { (void)validateBundledRuntime(app.bundle, s); };
    const auto staged = [&](const CodeSigning& s) { (void)validateStagedRuntime(app.runtime, requirement, s); };
    const auto live = [&](const CodeSigning& s) { (void)validateLiveRuntime(runtimePid, requirement, s); };

    // Status 0 with a null object counts as a failure. A nonzero status refuses even with a
    // correct value: "path fails" returns the bundle's own path with operationFailed. The same
    // path with "." and ".." components and status 0 passes.
    const struct {
        const char* what;
        std::function<void(FaultyCodeSigning&)> fault;
        std::function<void(const CodeSigning&)> check;
        Outcome expected;
    } cases[] = {
        {"guest without an object", [](auto& f) { f.guest = {{0, nullptr}}; }, application,
         {Case::unauthorizedClient, {line("guest_code", 0)}}},
        {"requirement does not compile", [](auto& f) { f.requirementsFailToCompile = true; }, application,
         {Case::invalidCodeSignature, {}}},
        // Compiled again for the static check, after the live one passed.
        {"requirement does not compile the second time", [](auto& f) { f.failFromCompile = 2; }, application,
         {Case::invalidCodeSignature, {}}},
        {"static copy fails", [&](auto& f) { f.staticCopy = {{failed, nullptr}}; }, application,
         {Case::unauthorizedClient, {line("application_static_copy", failed)}}},
        {"static copy without an object", [](auto& f) { f.staticCopy = {{0, nullptr}}; }, application,
         {Case::unauthorizedClient, {line("application_static_copy", 0)}}},
        {"path fails", [&](auto& f) { f.path = {{failed, app.bundle}}; }, application,
         {Case::unauthorizedClient, {line("application_static_path", failed)}}},
        {"no path", [](auto& f) { f.path = {{0, std::nullopt}}; }, application,
         {Case::unauthorizedClient, {line("application_static_path", 0)}}},
        {"another path", [&](auto& f) { f.path = {{0, root_ / "elsewhere" / "Tarnel Direct.app"}}; }, application,
         {Case::unauthorizedClient, {line("application_static_path", 0)}}},
        {"the same path with redundant components",
         [&](auto& f) { f.path = {{0, app.bundle / "." / "Contents" / ".." / ""}}; }, application, {}},
        {"signing information fails", [&](auto& f) { f.information = {{failed, std::nullopt}}; }, application,
         {Case::invalidCodeSignature, {line("application_identity", failed)}}},
        {"empty identity", [&](auto& f) { f.information = {{0, empty}}; }, application,
         {Case::invalidCodeSignature, {line("application_identity", 0)}}},
        {"runtime requirement does not compile", [](auto& f) { f.requirementsFailToCompile = true; }, bundled,
         {Case::invalidCodeSignature, {}}},
        {"runtime static code without an object", [](auto& f) { f.created = {{0, nullptr}}; }, bundled,
         {Case::invalidCodeSignature, {line("runtime_static_create", 0)}}},
        {"designated requirement fails", [&](auto& f) { f.designated = {{failed, nullptr}}; }, bundled,
         {Case::invalidCodeSignature, {line("runtime_static_designated_requirement", failed)}}},
        {"designated requirement without an object", [](auto& f) { f.designated = {{0, nullptr}}; }, bundled,
         {Case::invalidCodeSignature, {line("runtime_static_designated_requirement", 0)}}},
        {"runtime without identity", [&](auto& f) { f.information = {{0, empty}}; }, bundled,
         {Case::invalidCodeSignature, {line("runtime_static_identity", 0)}}},
        {"staged static code without an object", [](auto& f) { f.created = {{0, nullptr}}; }, staged,
         {Case::invalidCodeSignature, {line("runtime_staged_static_create", 0)}}},
        {"staged without identity", [&](auto& f) { f.information = {{failed, std::nullopt}}; }, staged,
         {Case::invalidCodeSignature, {line("runtime_staged_identity", failed)}}},
        {"live guest without an object", [](auto& f) { f.guest = {{0, nullptr}}; }, live,
         {Case::invalidCodeSignature, {line("runtime_live_guest", 0)}}},
        {"live static copy fails", [&](auto& f) { f.staticCopy = {{failed, nullptr}}; }, live,
         {Case::invalidCodeSignature, {line("runtime_live_identity", failed)}}},
        {"live without identity", [&](auto& f) { f.information = {{0, empty}}; }, live,
         {Case::invalidCodeSignature, {line("runtime_live_identity", 0)}}},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.what);
        // A new FaultyCodeSigning for each case, so one case's overrides and compile count never
        // carry over to the next.
        FaultyCodeSigning faulty(service_);
        example.fault(faulty);
        EXPECT_EQ(outcomeOf([&] { example.check(faulty); }), example.expected);
    }
}

}  // namespace
}  // namespace tarnel::ClientCodeValidator
