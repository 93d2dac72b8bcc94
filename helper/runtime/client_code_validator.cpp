/*
 * Decides whether a calling process, and the runtime binary its bundle carries, pass code-signing
 * checks made through a CodeSigning service. validateApplication checks the live guest against
 * applicationRequirement, walks from its executable up to the enclosing .app, compares the bundle
 * identifier and validates the static code at that path. validateLoadedCode then walks every
 * executable mapping of the process and accepts only its own image, bundle files the seal covers,
 * or root-owned files the RootOnlyPlace judgment accepts. validateBundledRuntime opens the runtime
 * once and validates it through that descriptor. Failures throw PrivilegedRuntimeError, most after
 * a log line naming the stage.
 */
#include "helper/runtime/client_code_validator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "common/base/error.hpp"
#include "common/base/files.hpp"
#include "common/base/log.hpp"
#include "common/process/runtime_error.hpp"
#include "platform/root_only_place.hpp"
#include "platform/codesign/code_files.hpp"
#include "platform/codesign/signature_format.hpp"
#include "platform/info_plist.hpp"
#include "platform/process_info.hpp"

namespace tarnel::ClientCodeValidator {

namespace {

using codesign::CodeSigning;
using codesign::Status;
namespace flags = codesign::flags;
namespace status = codesign::status;

// Flags of the checks (the code-signing service's values).
constexpr std::uint32_t kLiveValidity = flags::strictValidation;                               // 16
// Copying the application's static code from its guest asks for all architectures and nothing
// else.
constexpr std::uint32_t kApplicationStaticCopy = flags::allArchitectures;                      // 1
// Resources are skipped in this check; a bundle file mapped into the process is instead checked
// against the seal one by one in judgeBundleFile.
constexpr std::uint32_t kApplicationStaticValidity =
    flags::allArchitectures | flags::doNotValidateResources | flags::strictValidation;         // 21
// The runtime keeps strict validation over all architectures, with its resources included.
constexpr std::uint32_t kRuntimeStaticValidity = flags::allArchitectures | flags::strictValidation;  // 17

[[noreturn]] void fail(PrivilegedRuntimeError::Case errorCase) { throw PrivilegedRuntimeError(errorCase); }

// Compiles a requirement text afresh; a text that does not compile is a
// signature failure, not logged.
std::shared_ptr<const codesign::Requirement> compiledRequirement(std::string_view text,
                                                                 const CodeSigning& codeSigning) {
    // No compiled requirement is cached: validateApplication compiles applicationRequirement
    // twice, once per check.
    auto compiled = codeSigning.createRequirement(text, flags::none);
    if (compiled.status != status::success || !compiled.value) fail(PrivilegedRuntimeError::Case::invalidCodeSignature);
    return std::move(compiled.value);
}

std::string joined(std::string_view prefix, std::string_view suffix) {
    return std::string(prefix) + std::string(suffix);
}

using StaticCodeResult = codesign::Result<std::shared_ptr<const codesign::StaticCode>>;

// The static code that `code` made, valid under `flags` and satisfying
// `requirement`; failures are logged as the stage followed by "_create", and
// the stage.
std::shared_ptr<const codesign::StaticCode> validStaticCode(StaticCodeResult code,
                                                            const codesign::Requirement& requirement,
                                                            std::string_view stage, std::uint32_t flags,
                                                            const CodeSigning& codeSigning) {
    // Failures to create are logged under the stage plus "_create", as "runtime_static_create",
    // while failures of validity are logged under the stage itself.
    if (code.status != status::success || !code.value) {
        log(joined(stage, "_create"), code.status);
        fail(PrivilegedRuntimeError::Case::invalidCodeSignature);
    }
    const Status validity = codeSigning.checkStaticValidity(*code.value, flags, &requirement);
    if (validity != status::success) {
        log(stage, validity);
        fail(PrivilegedRuntimeError::Case::invalidCodeSignature);
    }
    return std::move(code.value);
}

// The extension of a path component: what follows its last ".", unless that
// "." begins the name.
std::string_view pathExtension(std::string_view name) {
    // "Tarnel.app" gives "app", "a.b.app" gives "app", while ".app" and "x" give an empty
    // extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// The kernel's mark on the name of a file that was removed.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Why a mapped file refuses the process: a stage and, for a seal check, its status.
struct Refusal {
    // The name written to the log, such as "client_mapped_owner".
    std::string_view stage;
    // Set only where a seal check or a missing seal supplies a status.
    std::optional<Status> status;
};

// A file of the application's bundle, judged by the bundle's seal of its
// path below Contents, over the bytes the mapping holds.
std::optional<Refusal> judgeBundleFile(const ProcessHandle& process, const MappedFile& mapped,
                                       std::string_view contents, const ValidatedApplication& application,
                                       const CodeSigning& codeSigning) {
    // A bundle file outside Contents/, or any file when the application has no static code, counts
    // as unsealed.
    if (!mapped.path.starts_with(contents) || !application.staticCode) {
        return Refusal{"client_mapped_unsealed", status::resourceNotSealed};
    }
    // The bytes come from the file the process actually maps, reopened through the process handle,
    // not from whatever the path names now.
    const UniqueFd file = process.openMappedFile(mapped);
    if (!file) return Refusal{"client_mapped_unreadable", std::nullopt};
    const auto bytes = codesign::code_files::readFile(file.get(), codesign::layout::maximumCodeFileSize);
    if (!bytes) return Refusal{"client_mapped_unreadable", std::nullopt};
    // The seal is looked up by the path below Contents/: "/A/T.app/Contents/Frameworks/x.so" is
    // checked as "Frameworks/x.so".
    const Status seal = codeSigning.validateFileResource(*application.staticCode,
                                                         std::string_view(mapped.path).substr(contents.size()),
                                                         *bytes, flags::none);
    if (seal != status::success) return Refusal{"client_mapped_unsealed", seal};
    return std::nullopt;
}

// The refusal a file mapped executable into the process causes, if any.
std::optional<Refusal> judgeMappedFile(const ProcessHandle& process, const MappedFile& mapped,
                                       const ExecutableFile& image, const std::string& bundle,
                                       const ValidatedApplication& application, const CodeSigning& codeSigning,
                                       RootOnlyPlace::Directories& directories) {
    const struct stat& file = mapped.status;
    const std::string& path = mapped.path;
    // A link count of zero means no name leads to the file; memfd files get a stage of their own.
    if (file.st_nlink == 0) {
        return Refusal{path.starts_with("/memfd:") ? "client_mapped_memfd" : "client_mapped_deleted", std::nullopt};
    }
    // The process's own executable, matched by device and inode, passes without further checks.
    if (static_cast<std::uint64_t>(file.st_dev) == image.device &&
        static_cast<std::uint64_t>(file.st_ino) == image.inode) {
        return std::nullopt;
    }
    // The trailing slash keeps "/A/T.app2/lib.so" from passing as a file of "/A/T.app".
    if (path.starts_with(bundle + "/")) {
        return judgeBundleFile(process, mapped, bundle + "/Contents/", application, codeSigning);
    }
    // Outside the bundle a file must be owned by root and not writable by group or others before
    // its place is judged.
    if (file.st_uid != 0) return Refusal{"client_mapped_owner", std::nullopt};
    if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Refusal{"client_mapped_writable", std::nullopt};
    // A name the kernel marks as removed while the file keeps another link.
    const Refusal elsewhere{path.ends_with(kDeletedSuffix) ? "client_mapped_deleted" : "client_mapped_path",
                            std::nullopt};
    // directories is carried by reference across every mapping of one validation.
    switch (RootOnlyPlace::judge(directories, path, file)) {
        case RootOnlyPlace::Verdict::rootOnly: return std::nullopt;
        case RootOnlyPlace::Verdict::directoryChangeable: return Refusal{"client_mapped_directory", std::nullopt};
        case RootOnlyPlace::Verdict::elsewhere: return elsewhere;
    }
    // Reached only by a verdict outside the listed enumerators.
    return elsewhere;
}

// The refusal an executable mapping of the process causes, if any: code
// that no file holds, code that was written into, or a file that refuses it.
std::optional<Refusal> judgeMapping(const ProcessHandle& process, const ExecutableMapping& mapping,
                                    const ExecutableFile& image, const std::string& bundle,
                                    const ValidatedApplication& application, const CodeSigning& codeSigning,
                                    RootOnlyPlace::Directories& directories, std::set<std::pair<dev_t, ino_t>>& judged) {
    switch (mapping.kind) {
        // Executable memory with no file behind it is always refused; kernel mappings pass unless
        // written into.
        case ExecutableMapping::Kind::anonymous: return Refusal{"client_mapped_anonymous", std::nullopt};
        case ExecutableMapping::Kind::kernel:
            if (mapping.written) return Refusal{"client_mapped_written", std::nullopt};
            return std::nullopt;
        case ExecutableMapping::Kind::file: break;
    }
    if (mapping.written) return Refusal{"client_mapped_written", std::nullopt};
    // A file already judged returns no refusal: the visit stops at the first refusal, so any
    // earlier verdict was a pass.
    if (!judged.emplace(mapping.mapped.status.st_dev, mapping.mapped.status.st_ino).second) return std::nullopt;
    return judgeMappedFile(process, mapping.mapped, image, bundle, application, codeSigning, directories);
}

}  // namespace

void validateLoadedCode(const ProcessHandle& process, const ValidatedApplication& application,
                        const CodeSigning& codeSigning) {
    const auto image = process.executable();
    // Standardized so "." or ".." in the application's path do not break the prefix tests in
    // judgeMappedFile.
    const std::string bundle = standardized(application.url).native();
    RootOnlyPlace::Directories directories;
    // The files judged so far, each once however often it is mapped: told
    // apart as stat tells them, since two subvolumes of one btrfs share the
    // device in the maps and may hold the same inode number.
    std::set<std::pair<dev_t, ino_t>> judged;
    std::optional<Refusal> refusal;
    // Starts as unreadable, so a process whose executable cannot be found is refused without
    // visiting anything.
    auto visit = ProcessHandle::MappingsVisit::unreadable;
    if (image) {
        visit = process.visitExecutableMappings([&](const ExecutableMapping& mapping) {
            refusal = judgeMapping(process, mapping, *image, bundle, application, codeSigning, directories, judged);
            // Returning false stops the visit at the first refusal.
            return !refusal;
        });
    }
    // An unreadable map replaces any earlier refusal, so the log shows "client_mapped_unreadable".
    if (visit == ProcessHandle::MappingsVisit::unreadable) refusal = Refusal{"client_mapped_unreadable", std::nullopt};
    if (refusal) {
        log(refusal->stage, refusal->status);
        fail(PrivilegedRuntimeError::Case::unauthorizedClient);
    }
}

// Purely lexical: nothing is read from the disk and links are not resolved. "/a/./b/../c/" gives
// "/a/c", "/.." gives "/", "a/.." gives ".", "../x/.." gives "..", and an empty path stays empty.
std::filesystem::path standardized(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.empty()) return {};
    const bool absolute = text.front() == '/';
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // Using <= lets a trailing slash yield one last empty component, which is skipped: "a/" gives
    // "a".
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        const std::string_view component(text.data() + start, end - start);
        if (component == "..") {
            // In a relative path a ".." that cannot pop a name is kept, so "../.." stays "../..";
            // in an absolute path it is dropped at the root.
            if (!components.empty() && components.back() != "..") {
                components.pop_back();
            } else if (!absolute) {
                components.push_back(component);
            }
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t index = 0; index < components.size(); ++index) {
        if (index > 0) result += '/';
        result += components[index];
    }
    if (result.empty()) result = ".";
    return result;
}

ValidatedApplication validateApplication(std::int32_t processIdentifier, const CodeSigning& codeSigning) {
    using Case = PrivilegedRuntimeError::Case;
    // The order matters: the live guest is checked before any path of it is trusted, and the
    // static code found later must sit at the same bundle the executable path led to.
    const auto guest = codeSigning.copyGuest(processIdentifier, flags::none);
    if (guest.status != status::success || !guest.value) {
        log("guest_code", guest.status);
        fail(Case::unauthorizedClient);
    }
    const Status live = codeSigning.checkValidity(*guest.value, kLiveValidity,
                                                  compiledRequirement(applicationRequirement, codeSigning).get());
    if (live != status::success) {
        log("live_requirement", live);
        fail(Case::unauthorizedClient);
    }
    const auto executable = executableURL(processIdentifier);
    if (!executable) {
        log("executable_path", std::nullopt);
        fail(Case::unauthorizedClient);
    }
    // Throws unauthorizedClient when no ancestor of the executable ends in ".app".
    const std::filesystem::path bundle = applicationBundleURL(*executable);
    const auto bundleIdentifier = info_plist::string(bundle / "Contents" / "Info.plist", "CFBundleIdentifier");
    if (bundleIdentifier != applicationBundleIdentifier) {
        log("bundle_identifier", std::nullopt);
        fail(Case::unauthorizedClient);
    }
    const auto staticCopy = codeSigning.copyStaticCode(*guest.value, kApplicationStaticCopy);
    if (staticCopy.status != status::success || !staticCopy.value) {
        log("application_static_copy", staticCopy.status);
        fail(Case::unauthorizedClient);
    }
    const auto staticPath = codeSigning.copyPath(*staticCopy.value, flags::none);
    // Both sides are standardized, so "/A/T.app/" and "/A/T.app" compare equal.
    if (staticPath.status != status::success || !staticPath.value ||
        standardized(*staticPath.value) != standardized(bundle)) {
        log("application_static_path", staticPath.status);
        fail(Case::unauthorizedClient);
    }
    const Status validity = codeSigning.checkStaticValidity(*staticCopy.value, kApplicationStaticValidity,
                                                            compiledRequirement(applicationRequirement, codeSigning).get());
    if (validity != status::success) {
        log("application_static", validity);
        // From here on a failure is invalidCodeSignature, while the earlier stages report
        // unauthorizedClient.
        fail(Case::invalidCodeSignature);
    }
    std::string identity = codeIdentity(*staticCopy.value, "application_identity", codeSigning);
    // Holds the bundle path, the static code used later for seal checks, and its identity.
    return ValidatedApplication{bundle, staticCopy.value, std::move(identity)};
}

std::optional<std::filesystem::path> executableURL(std::int32_t processIdentifier) {
    auto path = ProcessInfo::executablePath(processIdentifier);
    if (!path) return std::nullopt;
    return std::filesystem::path(std::move(*path));
}

// Walks up from the executable and returns the innermost .app: "/A/T.app/Contents/MacOS/T" gives
// "/A/T.app", and "/A.app/Contents/B.app/x" gives "/A.app/Contents/B.app".
std::filesystem::path applicationBundleURL(const std::filesystem::path& executableURL) {
    std::filesystem::path current = standardized(executableURL);
    for (;;) {
        const std::string& text = current.native();
        // A relative path runs out of components instead of reaching "/".
        if (text == "/" || text.empty() || text == "." || text == "..") {
            fail(PrivilegedRuntimeError::Case::unauthorizedClient);
        }
        if (pathExtension(current.filename().native()) == "app") return current;
        current = current.parent_path();
    }
}

ValidatedRuntime validateBundledRuntime(const std::filesystem::path& applicationURL, const CodeSigning& codeSigning) {
    using Case = PrivilegedRuntimeError::Case;
    const std::filesystem::path runtime =
        standardized(applicationURL / "Contents" / "Resources" / "bin" / "sing-box");
    // A runtime path that standardizing took outside the bundle's bin directory is refused.
    if (!runtime.native().starts_with(standardized(applicationURL).native() + "/Contents/Resources/bin/")) {
        fail(Case::invalidBundledBinary);
    }
    // Opened once, and everything after looks only at this descriptor: the
    // application's owner may point the path at another file at any moment.
    // A link at the path is refused (ELOOP); O_NONBLOCK keeps a FIFO from
    // hanging the open, and it is refused as not a regular file.
    auto file = std::make_shared<const UniqueFd>(::open(runtime.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    // The file must be regular and carry at least one execute bit.
    if (!*file || ::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) {
        fail(Case::invalidBundledBinary);
    }
    // Refused before a byte of it is hashed, read or copied.
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // The size comes from the same fstat, so it describes the opened file.
    if (size > maximumRuntimeSize) fail(Case::invalidBundledBinary);
    // Validated by descriptor, the same descriptor that is returned with the size checked above.
    RuntimeStaticValidation validation = validateRuntimeStatic(file->get(), runtime, "runtime_static", codeSigning);
    return ValidatedRuntime{runtime, std::move(validation.designatedRequirement), std::move(validation.codeIdentity),
                            std::move(file), size};
}

namespace {

// The designated requirement and identity of the runtime's static code that
// `create` makes, once the requirement has compiled.
template <typename Create>
RuntimeStaticValidation runtimeStatic(Create&& create, std::string_view stage, const CodeSigning& codeSigning) {
    // The requirement is compiled before create runs, so a bad requirement text fails without
    // making any static code.
    const auto requirement = compiledRequirement(runtimeAnchorRequirement, codeSigning);
    const auto code = validStaticCode(create(), *requirement, stage, kRuntimeStaticValidity, codeSigning);
    auto designated = codeSigning.copyDesignatedRequirement(*code, flags::none);
    if (designated.status != status::success || !designated.value) {
        log(joined(stage, "_designated_requirement"), designated.status);
        fail(PrivilegedRuntimeError::Case::invalidCodeSignature);
    }
    std::string identity = codeIdentity(*code, joined(stage, "_identity"), codeSigning);
    return RuntimeStaticValidation{std::move(designated.value), std::move(identity)};
}

}  // namespace

RuntimeStaticValidation validateRuntimeStatic(const std::filesystem::path& url, std::string_view stage,
                                              const CodeSigning& codeSigning) {
    // Validates by path; the overload below validates an open descriptor under the given path.
    return runtimeStatic([&] { return codeSigning.createStaticCode(url, flags::none); }, stage, codeSigning);
}

RuntimeStaticValidation validateRuntimeStatic(int file, const std::filesystem::path& url, std::string_view stage,
                                              const CodeSigning& codeSigning) {
    return runtimeStatic([&] { return codeSigning.createStaticCodeFromFile(file, url, flags::none); }, stage,
                         codeSigning);
}

std::shared_ptr<const codesign::StaticCode> staticCode(const std::filesystem::path& url,
                                                       std::string_view requirementText, std::string_view stage,
                                                       std::uint32_t flags, const CodeSigning& codeSigning) {
    const auto compiled = compiledRequirement(requirementText, codeSigning);
    return validStaticCode(codeSigning.createStaticCode(url, flags::none), *compiled, stage, flags, codeSigning);
}

std::string codeIdentity(const codesign::StaticCode& code, std::string_view stage, const CodeSigning& codeSigning) {
    auto information = codeSigning.copySigningInformation(code, flags::signingInformation);
    // An empty unique value counts as failure as well, so the returned identity is never empty.
    if (information.status != status::success || !information.value || information.value->unique.empty()) {
        log(stage, information.status);
        fail(PrivilegedRuntimeError::Case::invalidCodeSignature);
    }
    return std::move(information.value->unique);
}

void validateSealedRuntimeResource(const std::filesystem::path& url, const codesign::StaticCode& application,
                                   const CodeSigning& codeSigning) {
    std::optional<std::string> bytes;
    try {
        // Any read failure, including a file over maximumRuntimeSize, is folded into the missing
        // case and logged as "runtime_resource_read".
        bytes = files::readIfExists(url, maximumRuntimeSize);
    } catch (const std::exception&) {
        bytes.reset();
    }
    if (!bytes) {
        log("runtime_resource_read", std::nullopt);
        fail(PrivilegedRuntimeError::Case::invalidBundledBinary);
    }
    // The bytes are checked against the application's seal under sealedRuntimeResourcePath, not
    // under the path they were read from.
    const Status seal = codeSigning.validateFileResource(application, sealedRuntimeResourcePath, *bytes, flags::none);
    if (seal != status::success) {
        log("runtime_resource_seal", seal);
        fail(PrivilegedRuntimeError::Case::invalidCodeSignature);
    }
}

std::string validateStagedRuntime(const std::filesystem::path& url, const codesign::Requirement& runtime,
                                  const CodeSigning& codeSigning) {
    // The requirement comes from the caller, as opposed to runtimeStatic, which compiles
    // runtimeAnchorRequirement.
    const auto code = validStaticCode(codeSigning.createStaticCode(url, flags::none), runtime, "runtime_staged_static",
                                      kRuntimeStaticValidity, codeSigning);
    return codeIdentity(*code, "runtime_staged_identity", codeSigning);
}

std::string validateLiveRuntime(std::int32_t processIdentifier, const codesign::Requirement& runtime,
                                const CodeSigning& codeSigning) {
    const auto guest = codeSigning.copyGuest(processIdentifier, flags::none);
    if (guest.status != status::success || !guest.value) {
        log("runtime_live_guest", guest.status);
        fail(PrivilegedRuntimeError::Case::invalidCodeSignature);
    }
    // Every failure of the live runtime is invalidCodeSignature, unlike the client's checks.
    const Status live = codeSigning.checkValidity(*guest.value, kLiveValidity, &runtime);
    if (live != status::success) {
        log("runtime_live_requirement", live);
        fail(PrivilegedRuntimeError::Case::invalidCodeSignature);
    }
    const auto staticCopy = codeSigning.copyStaticCode(*guest.value, flags::none);
    if (staticCopy.status != status::success || !staticCopy.value) {
        log("runtime_live_identity", staticCopy.status);
        fail(PrivilegedRuntimeError::Case::invalidCodeSignature);
    }
    return codeIdentity(*staticCopy.value, "runtime_live_identity", codeSigning);
}

// Lines read "client_validation stage=live_requirement status=5", and the status part is left out
// when none is given. The logger is built once, on the first call.
void log(std::string_view stage, std::optional<std::int32_t> status) noexcept {
    try {
        static const Log logger{std::string(logSubsystem), std::string(logCategory)};
        std::string text = "client_validation stage=" + std::string(stage);
        if (status) text += " status=" + std::to_string(*status);
        logger.error(text);
    } catch (...) {
        // Logging never fails its caller.
    }
}

}  // namespace tarnel::ClientCodeValidator
