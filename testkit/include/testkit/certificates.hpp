#pragma once
// Certificates made with the `openssl` program at test time: a CA and leaf
// certificates it signs, with a chosen key type and signature digest.
//
//   auto dir = testkit::TempDir::create();
//   auto ca = testkit::CertificateAuthority::create(dir->path(), testkit::KeyType::EcdsaP384,
//                                                  testkit::Digest::Sha384);
//   auto server = ca->issue("server");   // CN localhost, SAN DNS:localhost, IP:127.0.0.1
//
// A CA can issue an intermediate CA, whose leaves' chain files then hold the
// leaf and the intermediate. Free functions below give the other forms tests
// feed to loaders: DER certificates, traditional and encrypted keys,
// concatenated PEM files.
//
// A leaf's signature algorithm is the issuer's key type with the digest in the
// leaf's options: an ECDSA-with-SHA-384 leaf needs an EC CA.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "testkit/command.hpp"

namespace testkit {

enum class KeyType { Rsa2048, EcdsaP256, EcdsaP384, Ed25519 };

// Digest of a signature; Ed25519 signatures have none and ignore it.
enum class Digest { Md5, Sha1, Sha256, Sha384, Sha512 };

struct CertificateFiles {
    std::filesystem::path cert_pem;   // <stem>-cert.pem
    std::filesystem::path key_pem;    // <stem>-key.pem, PKCS #8, mode 0600
    std::filesystem::path chain_pem;  // <stem>-chain.pem: the certificate, then its issuer's (leaves only)
    std::filesystem::path cert_der;   // <stem>-cert.der when asked for, else empty
    std::filesystem::path key_der;    // <stem>-key.der (PKCS #8) when asked for, else empty
    std::filesystem::path pkcs12;     // <stem>.p12 (key, certificate, CA) when asked for, else empty
};

struct CertificateOptions {
    std::string common_name = "localhost";
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1"};
    KeyType key_type = KeyType::Rsa2048;
    Digest digest = Digest::Sha256;  // the issuer signs the certificate with it
    int days = 30;
    bool der = false;                            // also write the DER forms
    std::optional<std::string> pkcs12_password;  // also write a PKCS #12 bundle with this password
};

class CertificateError final : public errors::Error {
public:
    enum class Kind {
        WriteFile,  // source() is the IoError
        Openssl,    // source() is the CommandError, with openssl's output
    };

    static CertificateError write_file(errors::IoError cause);
    static CertificateError openssl(CommandError cause);

    Kind kind() const noexcept { return kind_; }
    std::string message() const override;
    const errors::Error* source() const noexcept override;

private:
    explicit CertificateError(Kind kind, errors::BoxedError cause) : kind_(kind), cause_(std::move(cause)) {}

    Kind kind_;
    errors::BoxedError cause_;
};

class CertificateAuthority {
public:
    // A self-signed CA in `dir` (ca-cert.pem, ca-key.pem), signed with `digest`.
    static errors::Result<CertificateAuthority, CertificateError> create(const std::filesystem::path& dir,
                                                                         KeyType key_type = KeyType::Rsa2048,
                                                                         Digest digest = Digest::Sha256,
                                                                         std::string common_name = "tyrn test CA");

    // A leaf certificate signed by this CA, its files named after `stem`.
    errors::Result<CertificateFiles, CertificateError> issue(std::string_view stem,
                                                             const CertificateOptions& options = {}) const;

    // An intermediate CA signed by this CA with `digest`, its files named after
    // `stem`; its own chain_pem is its certificate, then this CA's.
    errors::Result<CertificateAuthority, CertificateError> issue_intermediate(std::string_view stem,
                                                                              std::string common_name,
                                                                              KeyType key_type = KeyType::Rsa2048,
                                                                              Digest digest = Digest::Sha256) const;

    // A PKCS #12 bundle at `out` of a leaf this CA issued: its key, its
    // certificate and this CA's certificate. An empty password is a password too.
    errors::Result<void, CertificateError> write_pkcs12(const CertificateFiles& leaf, std::string_view name,
                                                        std::string_view password,
                                                        const std::filesystem::path& out) const;

    const CertificateFiles& files() const noexcept { return files_; }
    const std::filesystem::path& cert_pem() const noexcept { return files_.cert_pem; }
    KeyType key_type() const noexcept { return key_type_; }

private:
    CertificateAuthority(std::filesystem::path dir, KeyType key_type, CertificateFiles files)
        : dir_(std::move(dir)), key_type_(key_type), files_(std::move(files)) {}

    std::filesystem::path dir_;
    KeyType key_type_;
    CertificateFiles files_;
};

// A CA and one leaf of the same key type, the leaf signed with `digest`:
// RSA with SHA-256, ECDSA P-384 with SHA-384, Ed25519, ...
struct Identity {
    CertificateAuthority ca;
    CertificateFiles leaf;
};

// A new private key of `key_type` at `out` (PKCS #8 PEM, mode 0600), matching no certificate.
errors::Result<void, CertificateError> write_private_key(const std::filesystem::path& out, KeyType key_type);

// The key of `key_pem` in the traditional ("BEGIN EC PRIVATE KEY", ...) form.
errors::Result<void, CertificateError> write_traditional_key(const std::filesystem::path& key_pem,
                                                             const std::filesystem::path& out);

// The key of `key_pem` as an encrypted PKCS #8 PEM under `password`.
errors::Result<void, CertificateError> write_encrypted_key(const std::filesystem::path& key_pem,
                                                           std::string_view password, const std::filesystem::path& out);

// The certificate of `cert_pem` in DER form.
errors::Result<void, CertificateError> write_der_certificate(const std::filesystem::path& cert_pem,
                                                             const std::filesystem::path& out);

// The files one after the other, e.g. a PEM file of several certificates.
errors::Result<void, CertificateError> concatenate_files(const std::filesystem::path& out,
                                                         const std::vector<std::filesystem::path>& parts);

errors::Result<Identity, CertificateError> make_identity(const std::filesystem::path& dir, KeyType key_type,
                                                         Digest digest, CertificateOptions leaf = {});

// A self-signed leaf certificate in `dir`, its files named after `stem`;
// signed with `options.digest`. No chain or PKCS #12 files.
errors::Result<CertificateFiles, CertificateError> make_self_signed(const std::filesystem::path& dir,
                                                                    std::string_view stem,
                                                                    const CertificateOptions& options = {});

// A root CA, an intermediate CA it signs and a leaf the intermediate signs,
// all of one key type and signed with `digest`. The leaf's chain_pem is the
// leaf, then the intermediate; its PKCS #12 bundle holds the intermediate.
struct ChainIdentity {
    CertificateAuthority root;
    CertificateAuthority intermediate;
    CertificateFiles leaf;
};

errors::Result<ChainIdentity, CertificateError> make_chain_identity(
    const std::filesystem::path& dir, KeyType key_type, Digest digest, CertificateOptions leaf = {},
    std::string root_name = "tyrn test CA", std::string intermediate_name = "tyrn test intermediate CA");

}  // namespace testkit
