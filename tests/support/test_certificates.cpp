/*
 * Builds X.509 certificates with OpenSSL. newKey and newCertificate make a P-256 key and an
 * unsigned version-3 certificate with a random serial and a validity window, and addExtension adds
 * one extension written as configuration text. The constructor finishes a certificate as a
 * self-signed authority, and issue finishes one as a leaf signed by that authority. Every OpenSSL
 * step goes through check, which throws std::runtime_error naming the step. PEM text is produced
 * by writing into a memory BIO and copying its buffer.
 */
#include "tests/support/test_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "common/base/files.hpp"

namespace tarnel::testing {

namespace {

void check(bool ok, const char* what) {
    // For example, check(false, "X509_sign") throws with the message "test certificates: X509_sign
    // failed".
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

std::shared_ptr<EVP_PKEY> newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "EC key generation");
    return {key, EVP_PKEY_free};
}

std::shared_ptr<X509> newCertificate(const std::string& commonName, EVP_PKEY* publicKey) {
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    check(X509_set_version(cert, X509_VERSION_3) == 1, "X509_set_version");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // Clearing the top bit keeps the 128-bit value positive when read as a signed DER INTEGER; for
    // example, a first byte of 0xC3 becomes 0x43.
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr, "serial number");
    BN_free(number);
    // -3600 seconds makes the certificate valid from an hour before now, so a verifier whose clock
    // runs up to an hour behind still accepts it. The end is 24 * 3600 = 86400 seconds ahead.
    check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "notBefore");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr, "notAfter");
    X509_NAME* name = X509_get_subject_name(cert);
    // A length of -1 means the string is measured up to its terminator. Location -1 appends the
    // entry, and set 0 starts a new RDN.
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject name");
    check(X509_set_pubkey(cert, publicKey) == 1, "X509_set_pubkey");
    return certificate;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Passing the issuer and the subject lets values such as "hash" and "keyid:always" take their
    // key identifiers from the right certificates; no request or CRL is involved.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "certificate extension");
    // X509_add_ext stores a copy of the extension, so the local one is freed whether the add
    // succeeded or not.
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "X509_add_ext");
}

// What `write` put into a memory BIO.
template <typename Write>
std::string written(Write&& write, const char* what) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio != nullptr && write(bio.get()) == 1, what);
    char* data = nullptr;
    // data points into the BIO's own buffer, so it is copied into the string before the BIO is
    // freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

std::string pem(X509* certificate) {
    return written([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); }, "PEM_write_bio_X509");
}

}  // namespace

void TestServerCertificate::writePEM(const std::filesystem::path& certificateFile,
                                     const std::filesystem::path& keyFile) const {
    // Both files are written with mode 0600, including the certificate, which is not secret.
    files::writeAtomically(certificateFile, pem(certificate.get()), 0600);
    files::writeAtomically(keyFile,
                           written([&](BIO* bio) {
                               return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                           }, "PEM_write_bio_PrivateKey"),
                           0600);
}

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : key_(newKey()) {
    certificate_ = newCertificate(commonName, key_.get());
    X509* cert = certificate_.get();
    // The certificate is self-signed: its issuer is its own subject, and every extension below
    // uses it as its own issuer.
    check(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "issuer name");
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue adds an authority key identifier with "keyid:always" to each leaf, which needs this
    // subject key identifier on the authority.
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    check(X509_sign(cert, key_.get(), EVP_sha256()) > 0, "X509_sign");
    certificatePEM_ = pem(cert);
    // directory_ is a member, so it already exists when the body runs and the file can be placed
    // inside it.
    certificateFile_ = directory_ / "ca.pem";
    files::writeAtomically(certificateFile_, certificatePEM_);
}

TestServerCertificate TestCertificateAuthority::issue(const std::vector<std::string>& dnsNames,
                                                      const std::vector<std::string>& ipAddresses) const {
    auto key = newKey();
    // For example, {"*.tarnel.test"} gives the common name "*.tarnel.test"; an empty list gives
    // the fixed name.
    const std::string commonName = dnsNames.empty() ? "Tarnel Test Server" : dnsNames.front();
    auto certificate = newCertificate(commonName, key.get());
    X509* cert = certificate.get();
    check(X509_set_issuer_name(cert, X509_get_subject_name(certificate_.get())) == 1, "issuer name");
    std::string names;
    for (const auto& name : dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& address : ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + address;
    addExtension(cert, certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, certificate_.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert, certificate_.get(), NID_ext_key_usage, "serverAuth");
    addExtension(cert, certificate_.get(), NID_authority_key_identifier, "keyid:always");
    // When both lists are empty, no subjectAltName is added and only the common name names the
    // server.
    if (!names.empty()) addExtension(cert, certificate_.get(), NID_subject_alt_name, names);
    // The leaf is signed with the authority's key_. The leaf's own key goes back to the caller
    // along with the certificate.
    check(X509_sign(cert, key_.get(), EVP_sha256()) > 0, "X509_sign");
    return {std::move(certificate), std::move(key)};
}

}  // namespace tarnel::testing
