#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/base/base64.hpp"
#include "common/base/ecdsa.hpp"
#include "common/base/files.hpp"
#include "common/base/json.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/test_support.hpp"

namespace tarnel::ecdsa {
namespace {

using namespace std::string_literals;

std::string fixture(const std::string& name) { return testing::readFixture("manifest/" + name); }

std::string decoded(const std::string& text) {
    const auto bytes = base64UrlDecode(text);
    if (!bytes) throw std::runtime_error("fixture field does not decode: " + text);
    return *bytes;
}

// The fields of one signed envelope fixture, decoded.
struct Envelope {
    json::Value body;
    std::string delegatedSPKI;
    std::string rootSignature;
    std::string payload;
    std::string signature;

    explicit Envelope(const std::string& name) : body(json::parse(fixture(name))) {
        const auto& delegation = body.at("delegation");
        delegatedSPKI = decoded(delegation.at("public_key_spki").get<std::string>());
        rootSignature = decoded(delegation.at("root_signature").get<std::string>());
        payload = decoded(body.at("payload").get<std::string>());
        signature = decoded(body.at("signature").get<std::string>());
    }

    // The message the root key signs: the five certified members, canonical.
    [[nodiscard]] std::string rootSignedMessage() const {
        const auto& delegation = body.at("delegation");
        json::Value members = json::Value::object();
        for (const char* key : {"schema", "key_id", "public_key_spki", "not_before", "expires_at"}) {
            members[key] = delegation.at(key);
        }
        return json::writeCanonical(members);
    }
};

std::optional<EcdsaError::Case> failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const EcdsaError& error) {
        return error.errorCase();
    }
    return std::nullopt;
}

P256PublicKey rootKey() { return P256PublicKey::fromSPKI(fixture("root.spki.der")); }

TEST(Ecdsa, VerifiesTheRootAndDelegatedSignaturesOfTheFixtureEnvelopes) {
    const auto root = rootKey();
    EXPECT_EQ(decoded(fixture("root.spki.b64url")), root.spki());
    const auto delegated = P256PublicKey::fromSPKI(fixture("delegation.spki.der"));

    for (const char* name : {"envelope-v1.json", "envelope-v2.json", "envelope-v2-delegation-reordered.json",
                             "envelope-v2-escaped-slashes.json"}) {
        SCOPED_TRACE(name);
        const Envelope envelope(name);
        // The certified key travels as standard Base64 containing "/", and is
        // signed with "/" unescaped.
        EXPECT_NE(envelope.body.at("delegation").at("public_key_spki").get<std::string>().find('/'),
                  std::string::npos);
        EXPECT_EQ(envelope.rootSignedMessage(), fixture("delegation-signed-bytes.json"));
        EXPECT_TRUE(root.isValidSignature(P256Signature::fromDER(envelope.rootSignature),
                                          envelope.rootSignedMessage()));
        EXPECT_EQ(envelope.delegatedSPKI, delegated.spki());
        EXPECT_TRUE(P256PublicKey::fromSPKI(envelope.delegatedSPKI)
                        .isValidSignature(P256Signature::fromDER(envelope.signature), envelope.payload));
    }
    EXPECT_EQ(Envelope("envelope-v1.json").payload, fixture("manifest-v1.json"));
    EXPECT_EQ(Envelope("envelope-v2.json").payload, fixture("manifest-v2.json"));
}

TEST(Ecdsa, RefusesSignaturesOverOtherBytesOrByOtherKeys) {
    const auto root = rootKey();
    const auto delegated = P256PublicKey::fromSPKI(fixture("delegation.spki.der"));
    const Envelope v1("envelope-v1.json");
    const Envelope v2("envelope-v2.json");
    const auto payloadSignature = P256Signature::fromDER(v2.signature);

    EXPECT_FALSE(delegated.isValidSignature(payloadSignature, v1.payload));
    EXPECT_FALSE(delegated.isValidSignature(payloadSignature, v2.payload + " "));
    EXPECT_FALSE(delegated.isValidSignature(payloadSignature, ""));
    EXPECT_FALSE(root.isValidSignature(payloadSignature, v2.payload));

    // The same instant written another way is another message.
    const Envelope offsetForm("envelope-v2-not-before-offset-form.json");
    EXPECT_NE(offsetForm.rootSignedMessage(), v2.rootSignedMessage());
    EXPECT_FALSE(root.isValidSignature(P256Signature::fromDER(offsetForm.rootSignature),
                                       offsetForm.rootSignedMessage()));

    // A delegation certified by a key the application does not trust.
    const Envelope untrusted("envelope-v2-untrusted-root.json");
    const auto untrustedSignature = P256Signature::fromDER(untrusted.rootSignature);
    EXPECT_FALSE(root.isValidSignature(untrustedSignature, untrusted.rootSignedMessage()));
    EXPECT_TRUE(P256PublicKey::fromSPKI(fixture("untrusted-root.spki.der"))
                    .isValidSignature(untrustedSignature, untrusted.rootSignedMessage()));
}

TEST(Ecdsa, TellsAnAlteredSignatureFromAMalformedOne) {
    const auto delegated = P256PublicKey::fromSPKI(fixture("delegation.spki.der"));
    const Envelope altered("envelope-v2-signature-altered.json");
    EXPECT_FALSE(delegated.isValidSignature(P256Signature::fromDER(altered.signature), altered.payload));

    const Envelope raw("envelope-v2-signature-raw.json");
    ASSERT_EQ(raw.signature.size(), 64U);
    EXPECT_EQ(failureOf([&] { (void)P256Signature::fromDER(raw.signature); }),
              EcdsaError::Case::malformedSignature);
}

// DER helpers for hand-made signatures.
std::string derLength(std::size_t length) {
    return length < 0x80 ? std::string(1, static_cast<char>(length))
                         : "\x81"s + static_cast<char>(length);
}
std::string derInteger(std::string magnitude) {
    while (magnitude.size() > 1 && magnitude[0] == '\0' && (magnitude[1] & 0x80) == 0) magnitude.erase(0, 1);
    if (magnitude.empty() || (magnitude[0] & 0x80) != 0) magnitude.insert(0, 1, '\0');
    return "\x02"s + derLength(magnitude.size()) + magnitude;
}
std::string derSequence(const std::string& contents) { return "\x30"s + derLength(contents.size()) + contents; }

TEST(Ecdsa, SignatureDecodingIsStrictDER) {
    const auto delegated = P256PublicKey::fromSPKI(fixture("delegation.spki.der"));
    const Envelope envelope("envelope-v2.json");
    const std::string raw = Envelope("envelope-v2-signature-raw.json").signature;
    const std::string r = raw.substr(0, 32);
    const std::string s = raw.substr(32);
    const std::string good = derSequence(derInteger(r) + derInteger(s));
    ASSERT_EQ(good, envelope.signature);  // the helpers build the fixture's encoding
    EXPECT_EQ(P256Signature::fromDER(good).der(), good);
    EXPECT_TRUE(delegated.isValidSignature(P256Signature::fromDER(good), envelope.payload));

    const std::string zeroPaddedR = "\x02"s + derLength(derInteger(r).size() - 1) + "\0"s + derInteger(r).substr(2);
    const struct {
        const char* name;
        std::string der;
    } malformed[] = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() - 1)},
        {"trailing byte", good + "\0"s},
        {"second value after it", good + good},
        {"set instead of sequence", "\x31"s + good.substr(1)},
        {"long-form length where short fits", "\x30\x81"s + good.substr(1)},
        {"indefinite length", "\x30\x80"s + good.substr(2) + "\0\0"s},
        {"zero-padded integer", derSequence(zeroPaddedR + derInteger(s))},
        {"negative integer", derSequence("\x02\x01\xFF"s + derInteger(s))},
        {"integer wider than 32 bytes", derSequence(derInteger("\x01"s + r) + derInteger(s))},
        {"octet string instead of integer", derSequence("\x04"s + derInteger(r).substr(1) + derInteger(s))},
        {"one integer", derSequence(derInteger(r))},
        {"three integers", derSequence(derInteger(r) + derInteger(s) + derInteger(s))},
        {"raw r and s", raw},
    };
    for (const auto& testCase : malformed) {
        EXPECT_EQ(failureOf([&] { (void)P256Signature::fromDER(testCase.der); }),
                  EcdsaError::Case::malformedSignature)
            << testCase.name;
    }

    // Well formed but out of range for the curve: decodes, never verifies.
    for (const std::string& outOfRange : {derSequence(derInteger("\0"s) + derInteger(s)),
                                         derSequence(derInteger(r) + derInteger(std::string(32, '\xFF')))}) {
        EXPECT_FALSE(delegated.isValidSignature(P256Signature::fromDER(outOfRange), envelope.payload));
    }
}

TEST(Ecdsa, AcceptsOnlyNamedCurveP256Keys) {
    // The same point in compressed form is the same key.
    const Envelope envelope("envelope-v2.json");
    EXPECT_TRUE(P256PublicKey::fromSPKI(fixture("delegation-compressed.spki.der"))
                    .isValidSignature(P256Signature::fromDER(envelope.signature), envelope.payload));

    const std::string good = fixture("delegation.spki.der");
    ASSERT_EQ(good.size(), 91U);
    std::string offCurve = good;
    offCurve.back() = static_cast<char>(offCurve.back() ^ 0x01);  // y no longer matches x
    const std::string algorithm = good.substr(2, 21);                  // the P-256 AlgorithmIdentifier
    const std::string infinity = "\x30\x19"s + algorithm + "\x03\x02\x00\x00"s;
    const std::string longFormLength = "\x30\x81"s + good.substr(1);

    const struct {
        const char* name;
        std::string der;
        EcdsaError::Case expected;
    } refused[] = {
        {"P-384", fixture("delegation-p384.spki.der"), EcdsaError::Case::unsupportedPublicKey},
        {"P-384 from its envelope", Envelope("envelope-v2-delegation-p384.json").delegatedSPKI,
         EcdsaError::Case::unsupportedPublicKey},
        {"RSA", fixture("delegation-rsa.spki.der"), EcdsaError::Case::unsupportedPublicKey},
        {"RSA from its envelope", Envelope("envelope-v2-delegation-rsa.json").delegatedSPKI,
         EcdsaError::Case::unsupportedPublicKey},
        {"Ed25519", fixture("ed25519.spki.der"), EcdsaError::Case::unsupportedPublicKey},
        {"P-256 with explicit parameters", fixture("delegation-explicit.spki.der"),
         EcdsaError::Case::unsupportedPublicKey},
        {"empty", "", EcdsaError::Case::malformedPublicKey},
        {"garbage", "not a key at all", EcdsaError::Case::malformedPublicKey},
        {"raw point without the key info", good.substr(26), EcdsaError::Case::malformedPublicKey},
        {"truncated", good.substr(0, good.size() - 1), EcdsaError::Case::malformedPublicKey},
        {"trailing byte", good + "\0"s, EcdsaError::Case::malformedPublicKey},
        {"point not on the curve", offCurve, EcdsaError::Case::malformedPublicKey},
        {"point at infinity", infinity, EcdsaError::Case::malformedPublicKey},
        {"long-form length where short fits", longFormLength, EcdsaError::Case::malformedPublicKey},
        {"signature instead of key", envelope.signature, EcdsaError::Case::malformedPublicKey},
    };
    for (const auto& testCase : refused) {
        EXPECT_EQ(failureOf([&] { (void)P256PublicKey::fromSPKI(testCase.der); }), testCase.expected)
            << testCase.name;
    }
}

// Private keys made by openssl (tests/fixtures/codesign/generate.py): a
// PKCS#8 key and a SEC1 "EC PRIVATE KEY".
TEST(Ecdsa, ReadsPrivateKeysMadeByOpensslAndSignsWhatTheirPublicKeysVerify) {
    for (const char* name : {"anchor", "team"}) {
        SCOPED_TRACE(name);
        const auto key = P256PrivateKey::fromPEM(testing::readFixture("codesign/"s + name + ".key.pem"));
        // The public half is the one openssl derives.
        EXPECT_EQ(key.publicKey().spki(), testing::readFixture("codesign/"s + name + ".spki.der"));
        const auto publicKey = P256PublicKey::fromSPKI(testing::readFixture("codesign/"s + name + ".spki.der"));
        const std::string message = "bytes to sign \x00 with a NUL"s;
        const auto signature = key.sign(message);
        EXPECT_TRUE(publicKey.isValidSignature(signature, message));
        EXPECT_FALSE(publicKey.isValidSignature(signature, message + "."));
        // Randomised: signing again gives other bytes that verify too.
        const auto again = key.sign(message);
        EXPECT_NE(again.der(), signature.der());
        EXPECT_TRUE(publicKey.isValidSignature(again, message));
        // Written as PKCS#8 and read back, it is the same key.
        const std::string pem = key.pem();
        EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
        EXPECT_EQ(P256PrivateKey::fromPEM(pem).publicKey().spki(), key.publicKey().spki());
    }
    const auto generated = P256PrivateKey::generate();
    EXPECT_NE(generated.publicKey().spki(), P256PrivateKey::generate().publicKey().spki());
    EXPECT_TRUE(generated.publicKey().isValidSignature(generated.sign("m"), "m"));
}

TEST(Ecdsa, RefusesPrivateKeysThatAreNotPlainP256) {
    for (const char* name : {"manifest/delegation-p384.key.pem", "manifest/delegation-rsa.key.pem",
                             "manifest/ed25519.key.pem", "codesign/encrypted.key.pem", "codesign/anchor.spki.der"}) {
        EXPECT_EQ(failureOf([&] { (void)P256PrivateKey::fromPEM(testing::readFixture(name)); }),
                  EcdsaError::Case::malformedPrivateKey)
            << name;
    }
    const std::string pem = testing::readFixture("codesign/anchor.key.pem");
    for (const std::string& text : {""s, "garbage"s, pem.substr(0, pem.size() / 2)}) {
        EXPECT_EQ(failureOf([&] { (void)P256PrivateKey::fromPEM(text); }), EcdsaError::Case::malformedPrivateKey);
    }
}

TEST(Ecdsa, ErrorsCarryFixedMessagesAndAStableTypeName) {
    try {
        (void)P256PublicKey::fromSPKI(fixture("delegation-p384.spki.der"));
        FAIL() << "a P-384 key was accepted";
    } catch (const EcdsaError& error) {
        EXPECT_EQ(error.message(), "The public key is not a P-256 elliptic curve key.");
        EXPECT_EQ(error.typeName(), "TarnelDirect.ECDSAError");
    }
    try {
        (void)P256Signature::fromDER("\x30\x00"s);
        FAIL() << "an empty sequence was accepted";
    } catch (const EcdsaError& error) {
        EXPECT_EQ(error.message(), "The signature is not a valid DER-encoded ECDSA P-256 signature.");
    }
}

}  // namespace
}  // namespace tarnel::ecdsa
