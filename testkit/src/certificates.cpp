#include "testkit/certificates.hpp"

#include <fstream>
#include <random>
#include <sys/stat.h>

#include <fmt/format.h>

namespace testkit {

namespace fs = std::filesystem;

namespace {

using Outcome = errors::Result<void, CertificateError>;

Outcome openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto result = run_command(args);
    if (!result) {
        return std::unexpected(CertificateError::openssl(std::move(result.error())));
    }
    return {};
}

Outcome write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        return std::unexpected(CertificateError::write_file(errors::IoError::custom(
            errors::IoError::Kind::Other, fmt::format("could not write {}", path.string()))));
    }
    return {};
}

Outcome concatenate(const fs::path& into, const std::vector<fs::path>& parts) {
    std::string text;
    for (const fs::path& part : parts) {
        std::ifstream in(part, std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return write_file(into, text);
}

Outcome generate_key(const fs::path& path, KeyType type) {
    std::vector<std::string> args{"genpkey"};
    switch (type) {
        case KeyType::Rsa2048:
            args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
            break;
        case KeyType::EcdsaP256:
        case KeyType::EcdsaP384:
            args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt",
                                     type == KeyType::EcdsaP256 ? "ec_paramgen_curve:P-256" : "ec_paramgen_curve:P-384",
                                     "-pkeyopt", "ec_param_enc:named_curve"});
            break;
        case KeyType::Ed25519:
            args.insert(args.end(), {"-algorithm", "ED25519"});
            break;
    }
    args.insert(args.end(), {"-out", path.string()});
    if (auto made = openssl(std::move(args)); !made) {
        return made;
    }
    ::chmod(path.c_str(), 0600);
    return {};
}

// The digest option for a signature by a key of `signer` type.
std::vector<std::string> digest_args(KeyType signer, Digest digest) {
    if (signer == KeyType::Ed25519) {
        return {};
    }
    switch (digest) {
        case Digest::Md5: return {"-md5"};
        case Digest::Sha1: return {"-sha1"};
        case Digest::Sha256: return {"-sha256"};
        case Digest::Sha384: return {"-sha384"};
        case Digest::Sha512: return {"-sha512"};
    }
    return {};
}

std::string random_serial() {
    std::random_device random;
    return fmt::format("0x{:08x}{:08x}", random() & 0x7fffffff, random());
}

std::string request_config(const std::string& common_name) {
    return fmt::format("[req]\ndistinguished_name = dn\nprompt = no\n\n[dn]\nCN = {}\n", common_name);
}

std::string ca_extensions() {
    return "[v3_ca]\n"
           "basicConstraints = critical,CA:TRUE\n"
           "keyUsage = critical,keyCertSign,cRLSign,digitalSignature\n"
           "subjectKeyIdentifier = hash\n";
}

std::string leaf_extensions(const CertificateOptions& options) {
    std::string text = "[v3_leaf]\nbasicConstraints = critical,CA:FALSE\n";
    text += options.key_type == KeyType::Rsa2048 ? "keyUsage = critical,digitalSignature,keyEncipherment\n"
                                                 : "keyUsage = critical,digitalSignature\n";
    text += "extendedKeyUsage = serverAuth,clientAuth\n"
            "subjectKeyIdentifier = hash\n"
            "authorityKeyIdentifier = keyid,issuer\n";
    if (!options.dns_names.empty() || !options.ip_addresses.empty()) {
        text += "subjectAltName = @alt_names\n\n[alt_names]\n";
        for (std::size_t i = 0; i < options.dns_names.size(); ++i) {
            text += fmt::format("DNS.{} = {}\n", i + 1, options.dns_names[i]);
        }
        for (std::size_t i = 0; i < options.ip_addresses.size(); ++i) {
            text += fmt::format("IP.{} = {}\n", i + 1, options.ip_addresses[i]);
        }
    }
    return text;
}

CertificateFiles files_for(const fs::path& dir, std::string_view stem) {
    CertificateFiles files;
    files.cert_pem = dir / fmt::format("{}-cert.pem", stem);
    files.key_pem = dir / fmt::format("{}-key.pem", stem);
    return files;
}

}  // namespace

CertificateError CertificateError::write_file(errors::IoError cause) {
    return CertificateError(Kind::WriteFile, std::move(cause));
}

CertificateError CertificateError::openssl(CommandError cause) {
    return CertificateError(Kind::Openssl, std::move(cause));
}

std::string CertificateError::message() const {
    switch (kind_) {
        case Kind::WriteFile: return "could not write a certificate file";
        case Kind::Openssl: return "openssl could not make a certificate";
    }
    return "could not make a certificate";
}

const errors::Error* CertificateError::source() const noexcept { return &cause_.get(); }

errors::Result<CertificateAuthority, CertificateError> CertificateAuthority::create(const fs::path& dir,
                                                                                   KeyType key_type, Digest digest,
                                                                                   std::string common_name) {
    CertificateFiles files = files_for(dir, "ca");
    const fs::path config = dir / "ca.cnf";
    if (auto written = write_file(config, request_config(common_name) + "\n" + ca_extensions()); !written) {
        return std::unexpected(written.error());
    }
    if (auto made = generate_key(files.key_pem, key_type); !made) {
        return std::unexpected(made.error());
    }
    std::vector<std::string> args{"req", "-new", "-x509", "-config", config.string(), "-extensions", "v3_ca",
                                  "-key", files.key_pem.string(), "-set_serial", random_serial(), "-days", "30",
                                  "-out", files.cert_pem.string()};
    for (std::string& arg : digest_args(key_type, digest)) {
        args.push_back(std::move(arg));
    }
    if (auto made = openssl(std::move(args)); !made) {
        return std::unexpected(made.error());
    }
    return CertificateAuthority(dir, key_type, std::move(files));
}

errors::Result<CertificateFiles, CertificateError> CertificateAuthority::issue(std::string_view stem,
                                                                               const CertificateOptions& options) const {
    CertificateFiles files = files_for(dir_, stem);
    const fs::path request_cnf = dir_ / fmt::format("{}-req.cnf", stem);
    const fs::path extensions_cnf = dir_ / fmt::format("{}-ext.cnf", stem);
    const fs::path request = dir_ / fmt::format("{}.csr", stem);
    if (auto written = write_file(request_cnf, request_config(options.common_name)); !written) {
        return std::unexpected(written.error());
    }
    if (auto written = write_file(extensions_cnf, leaf_extensions(options)); !written) {
        return std::unexpected(written.error());
    }
    if (auto made = generate_key(files.key_pem, options.key_type); !made) {
        return std::unexpected(made.error());
    }
    if (auto made = openssl({"req", "-new", "-config", request_cnf.string(), "-key", files.key_pem.string(), "-out",
                             request.string()});
        !made) {
        return std::unexpected(made.error());
    }
    std::vector<std::string> sign{"x509", "-req", "-in", request.string(), "-CA", files_.cert_pem.string(),
                                  "-CAkey", files_.key_pem.string(), "-set_serial", random_serial(),
                                  "-days", std::to_string(options.days), "-extfile", extensions_cnf.string(),
                                  "-extensions", "v3_leaf", "-out", files.cert_pem.string()};
    for (std::string& arg : digest_args(key_type_, options.digest)) {
        sign.push_back(std::move(arg));
    }
    if (auto made = openssl(std::move(sign)); !made) {
        return std::unexpected(made.error());
    }
    files.chain_pem = dir_ / fmt::format("{}-chain.pem", stem);
    if (auto written = concatenate(files.chain_pem, {files.cert_pem, files_.cert_pem}); !written) {
        return std::unexpected(written.error());
    }
    if (options.der) {
        files.cert_der = dir_ / fmt::format("{}-cert.der", stem);
        files.key_der = dir_ / fmt::format("{}-key.der", stem);
        if (auto made = openssl({"x509", "-in", files.cert_pem.string(), "-outform", "DER", "-out",
                                 files.cert_der.string()});
            !made) {
            return std::unexpected(made.error());
        }
        if (auto made = openssl({"pkey", "-in", files.key_pem.string(), "-outform", "DER", "-out",
                                 files.key_der.string()});
            !made) {
            return std::unexpected(made.error());
        }
        ::chmod(files.key_der.c_str(), 0600);
    }
    if (options.pkcs12_password) {
        files.pkcs12 = dir_ / fmt::format("{}.p12", stem);
        if (auto made = openssl({"pkcs12", "-export", "-in", files.cert_pem.string(), "-inkey",
                                 files.key_pem.string(), "-certfile", files_.cert_pem.string(), "-name",
                                 std::string(stem), "-passout", "pass:" + *options.pkcs12_password, "-out",
                                 files.pkcs12.string()});
            !made) {
            return std::unexpected(made.error());
        }
    }
    return files;
}

errors::Result<Identity, CertificateError> make_identity(const fs::path& dir, KeyType key_type, Digest digest,
                                                         CertificateOptions leaf) {
    auto ca = CertificateAuthority::create(dir, key_type, digest);
    if (!ca) {
        return std::unexpected(ca.error());
    }
    leaf.key_type = key_type;
    leaf.digest = digest;
    auto files = ca->issue("server", leaf);
    if (!files) {
        return std::unexpected(files.error());
    }
    return Identity{std::move(*ca), std::move(*files)};
}

}  // namespace testkit
