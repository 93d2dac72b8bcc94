#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.hpp"

struct evp_pkey_st;

namespace tarnel::ecdsa {

// Failures of key and signature decoding, and of signing. Verification itself
// does not fail with an error: a well-formed signature that does not match is
// `false`.
class EcdsaError final : public Error {
public:
    enum class Case {
        malformedPublicKey,    // not a valid DER SubjectPublicKeyInfo, or not a valid point
        unsupportedPublicKey,  // a well-formed key of another kind or curve (RSA, P-384, Ed25519, ...)
        malformedSignature,    // not a strict DER ECDSA signature with P-256-sized integers
        malformedPrivateKey,   // not an unencrypted PEM private key on the P-256 curve
        operationFailed,       // the cryptographic library failed for another reason
    };

    explicit EcdsaError(Case errorCase, std::string detail = {});
    [[nodiscard]] Case errorCase() const noexcept { return case_; }
    // The cryptographic library's own description, when it gave one.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] std::string message() const override;
    [[nodiscard]] std::string_view typeBaseName() const noexcept override { return "ECDSAError"; }

private:
    Case case_;
    std::string detail_;
};

// An ECDSA signature in its DER form (a SEQUENCE of the two INTEGERs r and s).
// Decoding is strict: exactly one DER value with nothing after it, minimal
// lengths and integers, neither integer negative nor wider than 32 bytes.
// Values that are well formed but out of range for the curve (zero, or not
// below the group order) decode, and never verify.
class P256Signature {
public:
    // Throws EcdsaError(malformedSignature).
    [[nodiscard]] static P256Signature fromDER(std::string_view der);
    [[nodiscard]] const std::string& der() const noexcept { return der_; }

private:
    explicit P256Signature(std::string der) : der_(std::move(der)) {}
    std::string der_;
};

// A public key on the NIST P-256 curve (prime256v1, secp256r1), decoded from
// its DER SubjectPublicKeyInfo. Only the named-curve form is accepted; a key
// of any other algorithm or curve, or one with explicit curve parameters, is
// refused. Immutable and safe to share between threads.
class P256PublicKey {
public:
    // Throws EcdsaError(malformedPublicKey or unsupportedPublicKey).
    [[nodiscard]] static P256PublicKey fromSPKI(std::string_view der);

    // ECDSA with SHA-256 over `message`. True only when the signature is valid
    // for this key; a signature that does not match gives false. Throws
    // EcdsaError(operationFailed) only when the library cannot run at all.
    [[nodiscard]] bool isValidSignature(const P256Signature& signature, std::string_view message) const;

    // The key's DER SubjectPublicKeyInfo.
    [[nodiscard]] const std::string& spki() const noexcept { return spki_; }

private:
    friend class P256PrivateKey;
    P256PublicKey(std::shared_ptr<evp_pkey_st> key, std::string spki);
    std::shared_ptr<evp_pkey_st> key_;
    std::string spki_;
};

// A private key on the NIST P-256 curve, for the tools that sign (code
// signing). Immutable and safe to share between threads.
class P256PrivateKey {
public:
    // A new key from the system's random source. Throws EcdsaError(operationFailed).
    [[nodiscard]] static P256PrivateKey generate();
    // An unencrypted PEM private key ("PRIVATE KEY" or "EC PRIVATE KEY") on the
    // named P-256 curve; any other text, curve or algorithm, and an encrypted
    // key, throws EcdsaError(malformedPrivateKey).
    [[nodiscard]] static P256PrivateKey fromPEM(std::string_view pem);

    // The key as unencrypted PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
    [[nodiscard]] std::string pem() const;
    [[nodiscard]] const P256PublicKey& publicKey() const noexcept { return publicKey_; }

    // ECDSA with SHA-256 over `message`, in DER form. Throws
    // EcdsaError(operationFailed) when the library cannot sign.
    [[nodiscard]] P256Signature sign(std::string_view message) const;

private:
    P256PrivateKey(std::shared_ptr<evp_pkey_st> key, P256PublicKey publicKey);
    std::shared_ptr<evp_pkey_st> key_;
    P256PublicKey publicKey_;
};

}  // namespace tarnel::ecdsa
