/*
 * Signs code with a team's credentials and stores the keys those signatures rest on. An anchor key
 * issues a team certificate over the team's public key, and the team key then signs an encoded
 * record of what is sealed. For a lone executable, that record holds the digest of its unsigned
 * bytes and is appended to the file with a trailer footer. For a bundle, it holds the digests of
 * the main executable, the Info.plist and every other regular file under the contents directory,
 * and goes into a separate signature file. Private keys are written only where no file exists, and
 * loading team credentials checks that the certificate certifies the loaded key.
 */
#include "platform/codesign/signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "common/base/base64.hpp"
#include "common/base/digest.hpp"
#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "common/base/unique_fd.hpp"
#include "common/base/uuid.hpp"
#include "platform/codesign/code_files.hpp"
#include "platform/codesign/requirement.hpp"
#include "platform/codesign/signature_format.hpp"
#include "platform/info_plist.hpp"

namespace tarnel::codesign {

namespace {

// The tag written into the team certificate file and required of it on load; a file with any other
// tag is refused.
constexpr std::string_view kCredentialsFormat = "tarnel-team-credentials-1";

[[noreturn]] void fail(const std::string& message) { throw CodeSigningError(message); }

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// Applied to identifiers and team identifiers before anything is read or written, so a bad name
// fails early.
void requireQuotable(std::string_view text, std::string_view what) {
    if (!isRequirementString(text)) {
        fail("The " + std::string(what) + " \"" + std::string(text) +
             "\" cannot be signed: it must be 1 to 255 bytes of UTF-8 without control characters, quotes or "
             "backslashes.");
    }
}

// An existing directory is left as it is, mode included; an error while checking counts as absent
// and leads to creating it.
void ensureDirectory(const std::filesystem::path& directory) {
    std::error_code error;
    if (!std::filesystem::exists(directory, error)) files::ensurePrivateDirectory(directory);
}

// symlink_status makes even a dangling link at the path count as present, so the write never
// follows or replaces it.
void writeNew(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
        fail("The file " + quoted(path) + " already exists; it is not replaced.");
    }
    files::writeAtomically(path, contents, mode);
}

// A missing file becomes a CodeSigningError naming the path, rather than an empty string.
std::string readRequired(const std::filesystem::path& path) {
    auto contents = files::readIfExists(path);
    if (!contents) fail("The file " + quoted(path) + " does not exist.");
    return std::move(*contents);
}

// hashFile gives nothing both when the file cannot be read and when it exceeds
// maximumCodeFileSize, so one message covers both.
std::string hex(const std::optional<Sha256Digest>& digest, const std::filesystem::path& path) {
    if (!digest) {
        fail("The file " + quoted(path) + " cannot be read, or is larger than a signature covers (" +
             std::to_string(layout::maximumCodeFileSize) + " bytes).");
    }
    return lowercaseHex(*digest);
}

// A record of this signing, to be completed with what it seals.
CodeRecord newRecord(CodeRecord::Kind kind, std::string_view identifier, const TeamCredentials& credentials) {
    CodeRecord record;
    record.kind = kind;
    record.identifier = identifier;
    record.teamIdentifier = credentials.teamIdentifier;
    record.certificateSHA256 = sha256Hex(credentials.certificate);
    // A fresh random identifier for each signing, so two signings of the same code yield different
    // records.
    record.signatureUUID = Uuid::random().text();
    return record;
}

// The signature of a record by the team, with the team's certificate.
std::string signatureFor(const CodeRecord& record, const TeamCredentials& credentials) {
    // The record is encoded once, and those same bytes are both signed and embedded, so the
    // signature covers exactly what is shipped.
    const std::string recordBytes = encodeRecord(record);
    return encodeSignature(recordBytes, credentials.key.sign(recordBytes), credentials.certificate,
                           credentials.certificateSignature);
}

UniqueFd openInside(int bundle, const std::string& relative, const std::filesystem::path& shown) {
    // Opened relative to the given directory handle, not by full path; `shown` only names the file
    // in the message, and errno is read right after the failed open.
    UniqueFd file = code_files::openBeneath(bundle, relative, O_RDONLY | O_NONBLOCK);
    if (!file) fail("The file " + quoted(shown) + " cannot be opened: " + std::strerror(errno) + ".");
    return file;
}

}  // namespace

// The certificate binds the team identifier, the team's public key and the anchor's public key;
// the anchor signs the encoded certificate bytes, which are kept as they are so the same bytes can
// be verified on load.
TeamCredentials issueTeamCredentials(const ecdsa::P256PrivateKey& anchor, std::string_view teamIdentifier,
                                     const ecdsa::P256PrivateKey& teamKey) {
    requireQuotable(teamIdentifier, "team identifier");
    std::string certificate = encodeCertificate(
        TeamCertificate{std::string(teamIdentifier), teamKey.publicKey().spki(), anchor.publicKey().spki()});
    ecdsa::P256Signature signature = anchor.sign(certificate);
    return TeamCredentials{std::string(teamIdentifier), teamKey, std::move(certificate), std::move(signature)};
}

void saveAnchor(const std::filesystem::path& directory, const ecdsa::P256PrivateKey& anchor) {
    ensureDirectory(directory);
    // The private key is written 0600 and only where nothing exists, while its public SPKI is
    // written 0644 and replaced on each save.
    writeNew(directory / anchorKeyFile, anchor.pem(), 0600);
    files::writeAtomically(directory / anchorSPKIFile, anchor.publicKey().spki(), 0644);
}

ecdsa::P256PrivateKey loadAnchor(const std::filesystem::path& directory) {
    const std::filesystem::path path = directory / anchorKeyFile;
    try {
        return ecdsa::P256PrivateKey::fromPEM(readRequired(path));
    } catch (const ecdsa::EcdsaError& error) {
        fail("The anchor key " + quoted(path) + " cannot be used: " + error.message());
    }
}

void saveTeamCredentials(const std::filesystem::path& directory, const TeamCredentials& credentials) {
    ensureDirectory(directory);
    writeNew(directory / teamKeyFile, credentials.key.pem(), 0600);
    // Certificate and signature are stored as base64 in canonical JSON, next to the format tag
    // that loading requires.
    files::writeAtomically(directory / teamCertificateFile,
                           json::writeCanonical({{"certificate", base64Encode(credentials.certificate)},
                                                 {"format", std::string(kCredentialsFormat)},
                                                 {"signature", base64Encode(credentials.certificateSignature.der())}}),
                           0644);
}

TeamCredentials loadTeamCredentials(const std::filesystem::path& directory) {
    const std::filesystem::path keyPath = directory / teamKeyFile;
    const std::filesystem::path certificatePath = directory / teamCertificateFile;
    try {
        auto key = ecdsa::P256PrivateKey::fromPEM(readRequired(keyPath));
        const json::Value file = json::parse(readRequired(certificatePath), json::TopLevel::object);
        const json::ObjectReader reader(file);
        const auto certificate = base64Decode(reader.string("certificate"));
        const auto signature = base64Decode(reader.string("signature"));
        // A certificate that does not decode from base64 leaves `decoded` empty, so a bad tag,
        // signature encoding or certificate all end in the one message below.
        const auto decoded = certificate ? decodeCertificate(*certificate, true) : std::nullopt;
        if (reader.string("format") != kCredentialsFormat || !signature || !decoded) {
            fail("The team certificate " + quoted(certificatePath) + " is not valid.");
        }
        auto certificateSignature = ecdsa::P256Signature::fromDER(*signature);
        // Two conditions: the certificate names this very key, and the anchor key inside the
        // certificate validates its signature over the certificate bytes.
        if (decoded->publicKeySPKI != key.publicKey().spki() ||
            !ecdsa::P256PublicKey::fromSPKI(decoded->anchorKeySPKI)
                 .isValidSignature(certificateSignature, *certificate)) {
            fail("The team certificate " + quoted(certificatePath) + " does not certify the key " + quoted(keyPath) +
                 ".");
        }
        return TeamCredentials{decoded->teamIdentifier, std::move(key), *certificate, std::move(certificateSignature)};
    } catch (const json::JsonError& error) {
        fail("The team certificate " + quoted(certificatePath) + " is not valid: " + error.message());
    } catch (const ecdsa::EcdsaError& error) {
        fail("The team credentials in " + quoted(directory) + " cannot be used: " + error.message());
    }
}

void signExecutable(const std::filesystem::path& input, const std::filesystem::path& output,
                    std::string_view identifier, const TeamCredentials& credentials,
                    std::optional<std::string_view> expectedSHA256) {
    requireQuotable(identifier, "identifier");
    // Status and contents come from the same descriptor, so the regular-file check and the read
    // concern one file; O_NONBLOCK keeps the open of a FIFO from waiting.
    const UniqueFd file(::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fail("The executable " + quoted(input) + " is not a readable regular file.");
    }
    // The trailer is examined first: a damaged one is refused rather than signed over, and an
    // unreadable one fails with the size message below.
    const auto embedded = code_files::readEmbeddedSignature(file.get());
    if (embedded.status == status::malformedSignature) {
        fail("The executable " + quoted(input) + " ends in a damaged signature trailer.");
    }
    auto contents = code_files::readFile(file.get(), static_cast<std::size_t>(layout::maximumCodeFileSize));
    if (embedded.status == status::unreadable || !contents) {
        fail("The executable " + quoted(input) + " cannot be read, or is larger than a signature covers (" +
             std::to_string(layout::maximumCodeFileSize) + " bytes).");
    }
    // The expected digest is compared with the file as read, any signature it already carries
    // included, before that signature is stripped.
    if (expectedSHA256) {
        const std::string digest = sha256Hex(*contents);
        if (digest != *expectedSHA256) {
            fail("The executable " + quoted(input) + " has the SHA-256 " + digest + ", not the expected " +
                 std::string(*expectedSHA256) + ".");
        }
    }
    // Signing again replaces the signature the file already carries.
    if (embedded.status == status::success) contents->resize(static_cast<std::size_t>(embedded.signedLength));

    CodeRecord record = newRecord(CodeRecord::Kind::executable, identifier, credentials);
    record.executableSHA256 = sha256Hex(*contents);
    const std::string signature = signatureFor(record, credentials);
    *contents += signature;
    *contents += encodeTrailerFooter(signature.size());
    // Checked again after appending, because the signature and footer lengthen the file past what
    // was read.
    if (contents->size() > layout::maximumCodeFileSize) {
        fail("The executable " + quoted(input) + " with its signature is larger than a signature covers (" +
             std::to_string(layout::maximumCodeFileSize) + " bytes).");
    }
    // 07777 keeps the set-ID and sticky bits along with the permissions of the input.
    files::writeAtomically(output, *contents, status.st_mode & 07777);
}

void signBundle(const std::filesystem::path& bundle, std::optional<std::string_view> identifier,
                const TeamCredentials& credentials) {
    const std::filesystem::path contentsDirectory = bundle / layout::contents;
    const std::filesystem::path infoPlistPath = contentsDirectory / layout::infoPlist;
    const auto executableName = info_plist::string(infoPlistPath, "CFBundleExecutable");
    // The executable name must be one plain component, since it is joined under
    // layout::executables.
    if (!executableName || executableName->find('/') != std::string::npos ||
        !isContainedRelativePath(*executableName)) {
        fail("The Info.plist " + quoted(infoPlistPath) + " does not name a main executable (CFBundleExecutable).");
    }
    std::optional<std::string> bundleIdentifier;
    // Without an explicit identifier, the bundle's CFBundleIdentifier is used, and a bundle
    // without one is refused.
    if (!identifier) {
        bundleIdentifier = info_plist::string(infoPlistPath, "CFBundleIdentifier");
        if (!bundleIdentifier) {
            fail("The Info.plist " + quoted(infoPlistPath) + " has no bundle identifier (CFBundleIdentifier).");
        }
        identifier = *bundleIdentifier;
    }
    requireQuotable(*identifier, "identifier");

    const UniqueFd directory(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) fail("The bundle " + quoted(bundle) + " is not a directory that can be opened.");

    CodeRecord record = newRecord(CodeRecord::Kind::bundle, *identifier, credentials);
    // Relative to the contents directory; the walk compares paths against this same form to skip
    // the executable.
    record.executable = std::string(layout::executables) + "/" + *executableName;

    const std::filesystem::path executablePath = contentsDirectory / record.executable;
    const UniqueFd executable =
        openInside(directory.get(), std::string(layout::contents) + "/" + record.executable, executablePath);
    // Anything but notSigned is refused, a damaged or unreadable trailer included.
    if (code_files::readEmbeddedSignature(executable.get()).status != status::notSigned) {
        fail("The main executable " + quoted(executablePath) +
             " carries a signature of its own; a bundle's main executable is sealed by the bundle.");
    }
    record.executableSHA256 = hex(code_files::hashFile(executable.get()), executablePath);
    const UniqueFd infoPlist =
        openInside(directory.get(), std::string(layout::contents) + "/" + std::string(layout::infoPlist), infoPlistPath);
    record.infoPlistSHA256 = hex(code_files::hashFile(infoPlist.get()), infoPlistPath);

    const UniqueFd contents = openInside(directory.get(), std::string(layout::contents), contentsDirectory);
    std::optional<std::string> refused;
    const bool walked = code_files::walk(contents.get(), [&](const std::string& path, code_files::EntryKind kind) {
        // Directories are descended into; any link or special file stops the walk and is reported
        // by its path.
        if (kind == code_files::EntryKind::directory) return true;
        if (kind != code_files::EntryKind::regularFile) {
            refused = path;
            return false;
        }
        // These three are sealed by their own fields or are the seal itself, so a signature file
        // from an earlier signing never enters the new record.
        if (path == layout::infoPlist || path == layout::signatureFile || path == record.executable) return true;
        if (!isContainedRelativePath(path)) {
            refused = path;
            return false;
        }
        // A failure to open here throws out of the walk's callback as a CodeSigningError.
        const UniqueFd resource = openInside(contents.get(), path, contentsDirectory / path);
        record.resources.emplace(path, hex(code_files::hashFile(resource.get()), contentsDirectory / path));
        return true;
    });
    if (refused) {
        fail("The bundle holds " + quoted(contentsDirectory / *refused) +
             ", which is a link or special file or has an unusable name; only regular files can be sealed.");
    }
    // A walk that stopped without a refused entry means part of the contents could not be read.
    if (!walked) fail("The bundle " + quoted(bundle) + " cannot be read in full.");

    // Written last, replacing any earlier signature file, once every digest is in the record.
    files::writeAtomically(contentsDirectory / layout::signatureFile, signatureFor(record, credentials), 0644);
}

}  // namespace tarnel::codesign
