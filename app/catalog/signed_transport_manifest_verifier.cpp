/*
 * Verifies a signed manifest envelope in a fixed order: the envelope's form and identifiers, the
 * delegation's validity window, the root key's signature over the delegation, the delegated key's
 * signature over the payload bytes, and then the decoded manifest and its anti-rollback floor.
 * manifestDocument dispatches on the payload's schema so that a v1 payload and a compact v2
 * payload both end up as v1 content with a legacy hash; a v2 payload also gets a hash of the
 * compact bytes as signed. verify is the only place that builds a VerifiedTransportManifest.
 * selectNewest reduces several verified manifests of one subscription to one, merging the floors
 * of a v1 and a v2 entry of equal revision. The trust root is read from the information property
 * list separately, and verify takes the key as an argument.
 */
#include "app/catalog/signed_transport_manifest_verifier.hpp"

#include <algorithm>
#include <utility>

#include "app/catalog/compact_transport_manifest.hpp"
#include "app/catalog/manifest_json.hpp"
#include "app/catalog/transport_manifest_normalizer.hpp"
#include "common/base/base64.hpp"
#include "common/base/digest.hpp"
#include "common/base/ecdsa.hpp"
#include "common/base/utf8.hpp"
#include "platform/info_plist.hpp"

namespace tarnel {

namespace {

// Every check in this file reports failure through this function. Because it is [[noreturn]], it
// can end a branch that has no value to return, as decodeField and manifestDocument do.
[[noreturn]] void fail(SignedTransportManifestError::Case errorCase) {
    throw SignedTransportManifestError(errorCase);
}

// Base64url of a binary field; a text that does not decode makes the
// envelope invalid.
std::string decodeField(std::string_view text) {
    std::optional<std::string> bytes = base64UrlDecode(text);
    if (!bytes) fail(SignedTransportManifestError::Case::invalidEnvelope);
    return std::move(*bytes);
}

// The v1 document the routes are built from, decoded, with what the dispatch
// on the payload's schema learnt about it.
struct ManifestDocument {
    // The canonical v1 bytes that become the verified payload: the normaliser's output for v1, or
    // the expansion's payload for v2.
    std::string bytes;
    TarnelTransportManifest manifest;
    // SHA-256 hex of the v1-form content. It is set for both formats and feeds the content floor.
    std::string legacySHA256;
    // Set only for a v2 payload: the hash of the compact bytes exactly as signed, so the floor
    // records both forms.
    std::optional<std::string> compactV2SHA256;
    TransportManifestFormat format = TransportManifestFormat::v1;
    // Copied from the normaliser or the expansion, and passed on as
    // VerifiedTransportManifest::skippedOptional.
    bool skippedOptional = false;
};

// The payload is read once; the normalised or expanded document is decoded
// from what that read gave, never read back from its bytes.
ManifestDocument manifestDocument(const std::string& payload) {
    // The dispatch needs a string "schema" member at the root. If that member is absent or not a
    // string, the payload is invalidManifest.
    json::Document parsed = json::Document::parse(payload, json::TopLevel::any);
    const std::optional<json::Document::Node> schemaMember = parsed.root().find("schema");
    if (!schemaMember || !schemaMember->isString()) fail(SignedTransportManifestError::Case::invalidManifest);
    const std::string_view schema = schemaMember->string();

    ManifestDocument document;
    // Both known branches fill every member the caller reads. Any other schema fails, so a
    // half-filled document is never returned.
    if (schema == TarnelTransportManifest::kSchemaV1) {
        // The normaliser rewrites the document it is given.
        json::Value value = parsed.root().toValue();
        NormalizedTransportManifest normalized = TransportManifestNormalizer::normalizeV1(value);
        document.manifest = TarnelTransportManifest::fromJson(value);
        // Hashed before the next line moves normalized.document out. Two v1 payloads that
        // normalise to the same bytes therefore share one legacy hash.
        document.legacySHA256 = sha256Hex(normalized.document);
        document.bytes = std::move(normalized.document);
        document.format = TransportManifestFormat::v1;
        document.skippedOptional = normalized.skippedOptional;
    } else if (schema == CompactTransportManifest::kSchemaV2) {
        // The parsed tree moves into the expansion and is not touched again after this point.
        CompactManifestExpansion expansion(std::move(parsed));
        document.manifest = expansion.decode();
        document.bytes = expansion.takePayload();
        document.legacySHA256 = expansion.legacySHA256();
        // The compact document exactly as it was signed.
        document.compactV2SHA256 = sha256Hex(payload);
        document.format = TransportManifestFormat::v2;
        document.skippedOptional = expansion.skippedOptional();
    } else {
        fail(SignedTransportManifestError::Case::invalidManifest);
    }
    return document;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

ManifestDelegation ManifestDelegation::fromJson(const json::Value& value, std::string path) {
    const json::ObjectReader reader(value, std::move(path));
    ManifestDelegation delegation;
    // Members are read in order. The first one that is missing or not a string ends decoding with
    // the reader's json::JsonError.
    delegation.schema = reader.string("schema");
    delegation.keyID = reader.string("key_id");
    delegation.publicKeySPKI = reader.string("public_key_spki");
    delegation.notBefore = reader.string("not_before");
    delegation.expiresAt = reader.string("expires_at");
    delegation.rootSignature = reader.string("root_signature");
    return delegation;
}

SignedTransportManifestEnvelope SignedTransportManifestEnvelope::fromJson(const json::Value& value,
                                                                          std::string path) {
    const json::ObjectReader reader(value, std::move(path));
    SignedTransportManifestEnvelope envelope;
    envelope.schema = reader.string("schema");
    envelope.algorithm = reader.string("algorithm");
    envelope.keyID = reader.string("key_id");
    // The nested reader gets its path from this reader, so a failure inside the delegation names
    // its full key path.
    envelope.delegation = ManifestDelegation::fromJson(reader.object("delegation"), reader.pathOf("delegation"));
    envelope.payload = reader.string("payload");
    envelope.signature = reader.string("signature");
    return envelope;
}

SignedTransportManifestEnvelope SignedTransportManifestEnvelope::decode(std::string_view bytes) {
    // TopLevel::object makes the parser reject an array or scalar body before the reader ever sees
    // it.
    return fromJson(json::parse(bytes, json::TopLevel::object));
}

DelegationValidity DelegationValidity::fromJson(const json::Value& value, std::string path) {
    const json::ObjectReader reader(value, std::move(path));
    DelegationValidity validity;
    // The shared manifest date reader converts each text to whole seconds. A text it refuses
    // throws, naming its key.
    validity.notBefore = manifest_json::dateMember(reader, "not_before");
    validity.expiresAt = manifest_json::dateMember(reader, "expires_at");
    return validity;
}

// Every argument is moved in. verify passes the floor after it has been advanced, not the
// candidate floor.
VerifiedTransportManifest::VerifiedTransportManifest(std::string payload, std::int64_t revision,
                                                     std::optional<std::vector<std::string>> subscriptionOrigins,
                                                     TransportManifestFormat format, std::string legacySHA256,
                                                     ManifestContentFloor contentFloor, bool skippedOptional,
                                                     TarnelTransportManifest manifest, std::string rootSPKI)
    : payload_(std::move(payload)),
      revision_(revision),
      subscriptionOrigins_(std::move(subscriptionOrigins)),
      format_(format),
      legacySHA256_(std::move(legacySHA256)),
      contentFloor_(std::move(contentFloor)),
      skippedOptional_(skippedOptional),
      manifest_(std::move(manifest)),
      rootSPKI_(std::move(rootSPKI)) {}

// ---------------------------------------------------------------------------
// Trust root

std::optional<std::string> SignedTransportManifestVerifier::trustRootSPKI() {
    const std::optional<std::filesystem::path> infoPlist = info_plist::mainBundlePath();
    // A running application with no main property list gives no root, the same result as an absent
    // key.
    if (!infoPlist) return std::nullopt;
    return trustRootSPKI(*infoPlist);
}

std::optional<std::string> SignedTransportManifestVerifier::trustRootSPKI(const std::filesystem::path& infoPlist) {
    const std::optional<std::string> text = info_plist::string(infoPlist, kTrustRootInfoKey);
    // An empty value counts as absent. Otherwise the decoded bytes are returned, or nothing when
    // the text is not base64url.
    if (!text || text->empty()) return std::nullopt;
    return base64UrlDecode(*text);
}

std::string SignedTransportManifestVerifier::requiredTrustRootSPKI() {
    std::optional<std::string> root = trustRootSPKI();
    // Turns the absent case into a thrown trustRootUnavailable, so callers get either a key or an
    // exception.
    if (!root) fail(SignedTransportManifestError::Case::trustRootUnavailable);
    return std::move(*root);
}

std::string SignedTransportManifestVerifier::requiredTrustRootSPKI(const std::filesystem::path& infoPlist) {
    std::optional<std::string> root = trustRootSPKI(infoPlist);
    if (!root) fail(SignedTransportManifestError::Case::trustRootUnavailable);
    return std::move(*root);
}

// ---------------------------------------------------------------------------
// Verification

std::string SignedTransportManifestVerifier::rootSignedMessage(const ManifestDelegation& delegation) {
    // Only the five certified members go in. root_signature is left out because it is the
    // signature over this very message.
    json::Value members = json::Value::object();
    members["schema"] = delegation.schema;
    members["key_id"] = delegation.keyID;
    members["public_key_spki"] = delegation.publicKeySPKI;
    // The dates are copied as the texts received, not re-formatted from parsed values, so signer
    // and verifier build the same bytes.
    members["not_before"] = delegation.notBefore;
    members["expires_at"] = delegation.expiresAt;
    // Canonical writing sorts the keys, so the order of the assignments above has no effect on the
    // bytes.
    return json::writeCanonical(members);
}

VerifiedTransportManifest SignedTransportManifestVerifier::verify(std::string_view body, double now,
                                                                  std::optional<std::int64_t> savedRevision,
                                                                  const std::optional<ManifestContentFloor>& savedFloor,
                                                                  std::string_view rootSPKI) {
    using Case = SignedTransportManifestError::Case;

    // The envelope: its form and the agreement of its identifiers.
    if (!utf8::isValid(body)) fail(Case::invalidEnvelope);
    // A body that is not a JSON object, or that lacks a member, throws json::JsonError here, and
    // that error propagates unchanged.
    const SignedTransportManifestEnvelope envelope = SignedTransportManifestEnvelope::decode(body);
    const ManifestDelegation& delegation = envelope.delegation;
    // The envelope's key_id must equal the delegation's key_id, which ties the payload signature
    // to the delegated key. All four comparisons are exact string matches.
    if (envelope.schema != SignedTransportManifestEnvelope::kSchema ||
        envelope.algorithm != SignedTransportManifestEnvelope::kAlgorithm || envelope.keyID != delegation.keyID ||
        delegation.schema != ManifestDelegation::kSchema) {
        fail(Case::invalidEnvelope);
    }

    // The delegation's window, half-open. Written so that a NaN `now` counts
    // as outside it.
    json::Value window = json::Value::object();
    // The date texts are placed in a fresh object so the shared date reader parses them, with
    // errors naming the path "delegation".
    window["not_before"] = delegation.notBefore;
    window["expires_at"] = delegation.expiresAt;
    const DelegationValidity validity = DelegationValidity::fromJson(window, "delegation");
    // Example: with notBefore 100 and expiresAt 200, a now of 100 up to 199.999 passes and 200
    // fails. A NaN now makes both comparisons false, so the negated test fails it.
    if (!(static_cast<double>(validity.notBefore) <= now && static_cast<double>(validity.expiresAt) > now)) {
        fail(Case::expiredDelegation);
    }

    // The root key certifies the delegation's members exactly as received.
    const ecdsa::P256PublicKey rootKey = ecdsa::P256PublicKey::fromSPKI(rootSPKI);
    // The root key is parsed before any signature. A malformed or non-P-256 key throws
    // ecdsa::EcdsaError at this point.
    const ecdsa::P256Signature rootSignature = ecdsa::P256Signature::fromDER(decodeField(delegation.rootSignature));
    // The signature is checked against the rebuilt message, not the received JSON text. Reordered,
    // re-spaced or extra delegation members therefore do not change the signed bytes.
    if (!rootKey.isValidSignature(rootSignature, rootSignedMessage(delegation))) fail(Case::invalidRootSignature);

    // The delegated key signs the payload bytes (not their base64url text).
    const ecdsa::P256PublicKey delegatedKey = ecdsa::P256PublicKey::fromSPKI(decodeField(delegation.publicKeySPKI));
    // Decoded once: the same bytes are checked against the signature and then parsed below.
    const std::string payload = decodeField(envelope.payload);
    const ecdsa::P256Signature payloadSignature = ecdsa::P256Signature::fromDER(decodeField(envelope.signature));
    // The payload bytes are parsed as JSON only after this check succeeds.
    if (!delegatedKey.isValidSignature(payloadSignature, payload)) fail(Case::invalidPayloadSignature);

    // The manifest, in its v1 form whichever form was signed.
    ManifestDocument document = manifestDocument(payload);
    TarnelTransportManifest& manifest = document.manifest;
    // After dispatch the manifest must be v1, unexpired at now (a NaN now fails here too), and
    // have a non-negative revision. When a saved revision and a saved floor are both given, they
    // must agree.
    if (manifest.schema != TarnelTransportManifest::kSchemaV1 || !(static_cast<double>(manifest.expiresAt) > now) ||
        manifest.revision < 0 || (savedRevision && savedFloor && *savedRevision != savedFloor->revision())) {
        fail(Case::invalidManifest);
    }

    // Anti-rollback: the floor moves only forward, and content of an equal
    // revision must match the saved hashes.
    const ManifestContentFloor candidate =
        ManifestContentFloor::validated(manifest.revision, document.legacySHA256, document.compactV2SHA256);
    // When only a floor is saved, its revision is used as the saved revision, so advanced receives
    // both values.
    if (!savedRevision && savedFloor) savedRevision = savedFloor->revision();
    // advanced works out the floor to keep from the candidate and the saved state. That floor, not
    // the candidate, goes into the result.
    ManifestContentFloor floor = candidate.advanced(savedRevision, savedFloor);

    // Validated from the manifest's own list. The raw list stays in manifest, and the validated
    // list is stored separately.
    std::optional<std::vector<std::string>> origins =
        TarnelTransportManifest::validatedSubscriptionOrigins(manifest.subscriptionOrigins);

    // Read into a local because manifest is moved in the same call below, and the order in which
    // arguments are evaluated is unspecified.
    const std::int64_t revision = manifest.revision;
    return VerifiedTransportManifest(std::move(document.bytes), revision, std::move(origins), document.format,
                                     std::move(document.legacySHA256), std::move(floor), document.skippedOptional,
                                     std::move(manifest), std::string(rootSPKI));
}

// ---------------------------------------------------------------------------
// Newest-manifest selection

VerifiedTransportManifest SignedTransportManifestVerifier::selectNewest(
    std::span<const VerifiedTransportManifest> manifests) {
    using Case = SignedTransportManifestError::Case;
    // An empty span has no newest element, so it is refused before max_element is called.
    if (manifests.empty()) fail(Case::invalidManifest);

    // Only the highest revision value is kept; which entry holds it does not matter here.
    const std::int64_t newest =
        std::max_element(manifests.begin(), manifests.end(), [](const auto& left, const auto& right) {
            return left.revision() < right.revision();
        })->revision();

    // One entry per format among the newest; entries of one format must agree.
    const VerifiedTransportManifest* v1 = nullptr;
    const VerifiedTransportManifest* v2 = nullptr;
    for (const VerifiedTransportManifest& manifest : manifests) {
        if (manifest.revision() != newest) continue;
        // Any format other than v1 goes to the v2 slot.
        const VerifiedTransportManifest*& kept = manifest.format() == TransportManifestFormat::v1 ? v1 : v2;
        // A second entry of the same format must carry an equal floor; otherwise the result is
        // manifestPairMismatch.
        if (kept != nullptr && !(kept->contentFloor() == manifest.contentFloor())) fail(Case::manifestPairMismatch);
        kept = &manifest;
    }

    // When both formats are present, the v2 entry is returned, carrying a floor merged with the v1
    // entry's, so the kept floor reflects both.
    if (v1 != nullptr && v2 != nullptr) {
        VerifiedTransportManifest selected = *v2;
        selected.contentFloor_ = v2->contentFloor().mergedForEqualRevision(v1->contentFloor());
        return selected;
    }
    // Exactly one pointer is set here, because the newest revision came from some entry.
    return v1 != nullptr ? *v1 : *v2;
}

}  // namespace tarnel
