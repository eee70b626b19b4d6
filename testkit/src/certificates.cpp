/*
 * Makes test certificates by running the openssl command, leaving keys, certificates and helper
 * files in a directory the caller names. An authority is created self-signed, then issues leaves
 * or an intermediate authority through a config file, a fresh key, a signing request and a
 * signature, in that order, since later steps read files made by earlier ones. The free functions
 * convert keys and certificates to other forms or join these steps into ready identities. The
 * first failure reported ends a sequence, and files already written stay in place. The directory
 * has to exist beforehand, as nothing here creates it.
 */
#include "testkit/certificates.hpp"

#include <fstream>
#include <random>
#include <sys/stat.h>

#include <fmt/format.h>

namespace testkit {

namespace fs = std::filesystem;

namespace {

using Outcome = errors::Result<void, CertificateError>;

// Callers pass the subcommand and its options; the program name is put in front here. On success
// the command's own result is dropped, and on failure its error becomes the cause of the
// CertificateError.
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
    // Closing flushes the buffer, so a late failure such as a full disk shows in the stream state
    // tested below. A failed open sets that state too, so one check covers opening, writing and
    // closing.
    out.close();
    if (!out) {
        return std::unexpected(CertificateError::write_file(
            errors::IoError::custom(errors::IoError::Kind::Other, fmt::format("could not write {}", path.string()))));
    }
    return {};
}

Outcome generate_key(const fs::path& path, KeyType type) {
    std::vector<std::string> args{"genpkey"};
    switch (type) {
        case KeyType::Rsa2048:
            args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
            break;
        case KeyType::EcdsaP256:
        case KeyType::EcdsaP384:
            // Both curves share this branch and differ only in the curve name. The named_curve
            // encoding stores the curve in the key as an identifier instead of spelled-out
            // parameters, the form TLS certificates use.
            args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt",
                                     type == KeyType::EcdsaP256 ? "ec_paramgen_curve:P-256" : "ec_paramgen_curve:P-384",
                                     "-pkeyopt", "ec_param_enc:named_curve"});
            break;
        case KeyType::Ed25519: args.insert(args.end(), {"-algorithm", "ED25519"}); break;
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
    // Ed25519 fixes its own hash as part of the signature scheme, so the requested digest is
    // ignored and no option is passed.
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
    // Two 32-bit draws make a 64-bit serial of 16 hexadecimal digits. The mask clears the top bit
    // of the first half, which keeps the number positive in the signed integer encoding
    // certificates use: a draw of 0xffffffff becomes 7fffffff.
    return fmt::format("0x{:08x}{:08x}", random() & 0x7fffffff, random());
}

// With prompt = no, openssl takes the subject from the [dn] section as it stands instead of asking
// on the terminal. The common name goes in verbatim, so it has to be valid as a config value.
std::string request_config(const std::string& common_name) {
    return fmt::format("[req]\ndistinguished_name = dn\nprompt = no\n\n[dn]\nCN = {}\n", common_name);
}

// The section name has to match the "v3_ca" that callers pass as the extensions section. CA:TRUE
// and keyCertSign are what let a certificate with this section sign others, for a root and an
// intermediate alike.
std::string ca_extensions() {
    return "[v3_ca]\n"
           "basicConstraints = critical,CA:TRUE\n"
           "keyUsage = critical,keyCertSign,cRLSign,digitalSignature\n"
           "subjectKeyIdentifier = hash\n";
}

std::string leaf_extensions(const CertificateOptions& options) {
    std::string text = "[v3_leaf]\nbasicConstraints = critical,CA:FALSE\n";
    // RSA keys also get keyEncipherment, because the older RSA key exchange encrypts a secret to
    // the certificate's key. The other key types only sign.
    text += options.key_type == KeyType::Rsa2048 ? "keyUsage = critical,digitalSignature,keyEncipherment\n"
                                                 : "keyUsage = critical,digitalSignature\n";
    text +=
        "extendedKeyUsage = serverAuth,clientAuth\n"
        "subjectKeyIdentifier = hash\n"
        "authorityKeyIdentifier = keyid,issuer\n";
    // The section is written only when there is a name to put in it. It comes last in the text
    // because a config section runs until the next header, so the entries appended below all fall
    // under [alt_names].
    if (!options.dns_names.empty() || !options.ip_addresses.empty()) {
        text += "subjectAltName = @alt_names\n\n[alt_names]\n";
        for (std::size_t i = 0; i < options.dns_names.size(); ++i) {
            text += fmt::format("DNS.{} = {}\n", i + 1, options.dns_names[i]);
        }
        // Numbering starts again at 1 for addresses, as the prefix keeps the keys apart: two DNS
        // names and one address give DNS.1, DNS.2 and IP.1.
        for (std::size_t i = 0; i < options.ip_addresses.size(); ++i) {
            text += fmt::format("IP.{} = {}\n", i + 1, options.ip_addresses[i]);
        }
    }
    return text;
}

// Only names the two PEM paths and creates nothing. The other paths are filled in by the steps
// that make those files, so they keep their default until then. Reusing a stem in one directory
// names the same files again.
CertificateFiles files_for(const fs::path& dir, std::string_view stem) {
    CertificateFiles files;
    files.cert_pem = dir / fmt::format("{}-cert.pem", stem);
    files.key_pem = dir / fmt::format("{}-key.pem", stem);
    return files;
}

// A new key at `key_pem` and a signing request for it, its subject from `config`.
Outcome make_request(const fs::path& config, const fs::path& key_pem, KeyType key_type, const fs::path& request) {
    // The key comes first because the request contains its public half and is signed with it.
    if (auto made = generate_key(key_pem, key_type); !made) {
        return made;
    }
    return openssl({"req", "-new", "-config", config.string(), "-key", key_pem.string(), "-out", request.string()});
}

// The request signed by the issuer with `digest`, with the extensions of
// `section` in the file `extensions`.
Outcome sign_request(const CertificateFiles& issuer, KeyType issuer_key_type, Digest digest, const fs::path& request,
                     const fs::path& extensions, std::string_view section, int days, const fs::path& out) {
    std::vector<std::string> args{"x509",        "-req",
                                  "-in",         request.string(),
                                  "-CA",         issuer.cert_pem.string(),
                                  "-CAkey",      issuer.key_pem.string(),
                                  "-set_serial", random_serial(),
                                  "-days",       std::to_string(days),
                                  "-extfile",    extensions.string(),
                                  "-extensions", std::string(section),
                                  "-out",        out.string()};
    // The digest option depends on the issuer's key, which makes the signature, not on the key
    // being certified. An RSA issuer asked for Sha384 passes -sha384 even when the leaf has an
    // Ed25519 key.
    for (std::string& arg : digest_args(issuer_key_type, digest)) {
        args.push_back(std::move(arg));
    }
    return openssl(std::move(args));
}

// The DER forms of a certificate and its key, beside the PEM ones.
Outcome write_der_forms(const fs::path& dir, std::string_view stem, CertificateFiles& files) {
    // The paths are set in the caller's struct before the files exist, so they mean something only
    // when this succeeds. The certificate and key PEM files must already be there, since both are
    // read as input.
    files.cert_der = dir / fmt::format("{}-cert.der", stem);
    files.key_der = dir / fmt::format("{}-key.der", stem);
    if (auto made = write_der_certificate(files.cert_pem, files.cert_der); !made) {
        return made;
    }
    if (auto made = openssl({"pkey", "-in", files.key_pem.string(), "-outform", "DER", "-out", files.key_der.string()});
        !made) {
        return made;
    }
    ::chmod(files.key_der.c_str(), 0600);
    return {};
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

// Points into this error's own cause_ member, so the result is never null.
const errors::Error* CertificateError::source() const noexcept { return &cause_.get(); }

errors::Result<CertificateAuthority, CertificateError> CertificateAuthority::create(const fs::path& dir,
                                                                                    KeyType key_type, Digest digest,
                                                                                    std::string common_name) {
    CertificateFiles files = files_for(dir, "ca");
    const fs::path config = dir / "ca.cnf";
    // One file serves as both request config and extension source: [req] and [dn] give the
    // subject, and [v3_ca] is picked by name in the command below.
    if (auto written = write_file(config, request_config(common_name) + "\n" + ca_extensions()); !written) {
        return std::unexpected(written.error());
    }
    if (auto made = generate_key(files.key_pem, key_type); !made) {
        return std::unexpected(made.error());
    }
    // The -x509 option makes req write a certificate signed with the given key instead of a
    // signing request, so the root needs no separate signing step.
    std::vector<std::string> args{"req",         "-new",          "-x509",
                                  "-config",     config.string(), "-extensions",
                                  "v3_ca",       "-key",          files.key_pem.string(),
                                  "-set_serial", random_serial(), "-days",
                                  "30",          "-out",          files.cert_pem.string()};
    for (std::string& arg : digest_args(key_type, digest)) {
        args.push_back(std::move(arg));
    }
    if (auto made = openssl(std::move(args)); !made) {
        return std::unexpected(made.error());
    }
    // The key type is kept with the paths because later signatures need it to choose their digest
    // option.
    return CertificateAuthority(dir, key_type, std::move(files));
}

// The stem prefixes every file made here, so each certificate in the directory needs its own. The
// stem "ca" would name the certificate and key of an authority made by create.
errors::Result<CertificateFiles, CertificateError> CertificateAuthority::issue(
    std::string_view stem, const CertificateOptions& options) const {
    CertificateFiles files = files_for(dir_, stem);
    const fs::path request_cnf = dir_ / fmt::format("{}-req.cnf", stem);
    const fs::path extensions_cnf = dir_ / fmt::format("{}-ext.cnf", stem);
    const fs::path request = dir_ / fmt::format("{}.csr", stem);
    if (auto written = write_file(request_cnf, request_config(options.common_name)); !written) {
        return std::unexpected(written.error());
    }
    // Extensions go in a file of their own, since they are applied when the issuer signs and are
    // not part of the request.
    if (auto written = write_file(extensions_cnf, leaf_extensions(options)); !written) {
        return std::unexpected(written.error());
    }
    if (auto made = make_request(request_cnf, files.key_pem, options.key_type, request); !made) {
        return std::unexpected(made.error());
    }
    if (auto made = sign_request(files_, key_type_, options.digest, request, extensions_cnf, "v3_leaf", options.days,
                                 files.cert_pem);
        !made) {
        return std::unexpected(made.error());
    }
    files.chain_pem = dir_ / fmt::format("{}-chain.pem", stem);
    // The leaf comes first and its direct issuer second, the order TLS expects. With an
    // intermediate as issuer, the chain is leaf and intermediate, and the root is left out.
    if (auto written = concatenate_files(files.chain_pem, {files.cert_pem, files_.cert_pem}); !written) {
        return std::unexpected(written.error());
    }
    if (options.der) {
        if (auto made = write_der_forms(dir_, stem, files); !made) {
            return std::unexpected(made.error());
        }
    }
    // A present password, even an empty one, asks for the bundle. It is built last because it
    // reads the certificate and key made above.
    if (options.pkcs12_password) {
        files.pkcs12 = dir_ / fmt::format("{}.p12", stem);
        if (auto made = write_pkcs12(files, stem, *options.pkcs12_password, files.pkcs12); !made) {
            return std::unexpected(made.error());
        }
    }
    return files;
}

errors::Result<CertificateAuthority, CertificateError> CertificateAuthority::issue_intermediate(std::string_view stem,
                                                                                                std::string common_name,
                                                                                                KeyType key_type,
                                                                                                Digest digest) const {
    CertificateFiles files = files_for(dir_, stem);
    const fs::path config = dir_ / fmt::format("{}.cnf", stem);
    const fs::path request = dir_ / fmt::format("{}.csr", stem);
    if (auto written = write_file(config, request_config(common_name) + "\n" + ca_extensions()); !written) {
        return std::unexpected(written.error());
    }
    if (auto made = make_request(config, files.key_pem, key_type, request); !made) {
        return std::unexpected(made.error());
    }
    // The same config that gave the subject now supplies the v3_ca section. The signature uses
    // this authority's key type, while key_type describes only the new key.
    if (auto made = sign_request(files_, key_type_, digest, request, config, "v3_ca", 30, files.cert_pem); !made) {
        return std::unexpected(made.error());
    }
    files.chain_pem = dir_ / fmt::format("{}-chain.pem", stem);
    if (auto written = concatenate_files(files.chain_pem, {files.cert_pem, files_.cert_pem}); !written) {
        return std::unexpected(written.error());
    }
    // The new authority shares this one's directory but holds its own certificate and key, so
    // whatever it issues is signed by the intermediate.
    return CertificateAuthority(dir_, key_type, std::move(files));
}

errors::Result<void, CertificateError> CertificateAuthority::write_pkcs12(const CertificateFiles& leaf,
                                                                          std::string_view name,
                                                                          std::string_view password,
                                                                          const fs::path& out) const {
    // The bundle holds the leaf, its key and this authority's certificate, so it should be called
    // on the authority that issued the leaf. The name becomes the friendly name of the entry.
    return openssl({"pkcs12", "-export", "-in", leaf.cert_pem.string(), "-inkey", leaf.key_pem.string(), "-certfile",
                    files_.cert_pem.string(), "-name", std::string(name), "-passout", fmt::format("pass:{}", password),
                    "-out", out.string()});
}

errors::Result<void, CertificateError> write_private_key(const fs::path& out, KeyType key_type) {
    return generate_key(out, key_type);
}

errors::Result<void, CertificateError> write_traditional_key(const fs::path& key_pem, const fs::path& out) {
    // Without -traditional, pkey writes the PKCS#8 form; the option selects the older layout
    // specific to the key's algorithm, such as "BEGIN RSA PRIVATE KEY".
    if (auto made = openssl({"pkey", "-in", key_pem.string(), "-traditional", "-out", out.string()}); !made) {
        return made;
    }
    ::chmod(out.c_str(), 0600);
    return {};
}

errors::Result<void, CertificateError> write_encrypted_key(const fs::path& key_pem, std::string_view password,
                                                           const fs::path& out) {
    // With -topk8 the output is PKCS#8, encrypted by default under the given password. The input
    // key is read without a password, so it has to be unencrypted.
    if (auto made = openssl({"pkcs8", "-topk8", "-in", key_pem.string(), "-passout", fmt::format("pass:{}", password),
                             "-out", out.string()});
        !made) {
        return made;
    }
    ::chmod(out.c_str(), 0600);
    return {};
}

errors::Result<void, CertificateError> write_der_certificate(const fs::path& cert_pem, const fs::path& out) {
    return openssl({"x509", "-in", cert_pem.string(), "-outform", "DER", "-out", out.string()});
}

errors::Result<void, CertificateError> concatenate_files(const fs::path& out, const std::vector<fs::path>& parts) {
    // Parts are joined byte for byte in the given order, with nothing between them. All are read
    // before the output is opened and truncated, so the output may also be one of the parts.
    std::string text;
    for (const fs::path& part : parts) {
        std::ifstream in(part, std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return write_file(out, text);
}

errors::Result<Identity, CertificateError> make_identity(const fs::path& dir, KeyType key_type, Digest digest,
                                                         CertificateOptions leaf) {
    auto ca = CertificateAuthority::create(dir, key_type, digest);
    if (!ca) {
        return std::unexpected(ca.error());
    }
    // The leaf takes the authority's key type and digest, replacing whatever the caller set in
    // these two fields; its names, days and output options are kept.
    leaf.key_type = key_type;
    leaf.digest = digest;
    auto files = ca->issue("server", leaf);
    if (!files) {
        return std::unexpected(files.error());
    }
    return Identity{std::move(*ca), std::move(*files)};
}

// The certificate carries leaf extensions, CA:FALSE among them, and is signed by its own key. No
// chain or PKCS#12 bundle is made, so those paths keep their defaults; only the DER forms are
// optional here.
errors::Result<CertificateFiles, CertificateError> make_self_signed(const fs::path& dir, std::string_view stem,
                                                                    const CertificateOptions& options) {
    CertificateFiles files = files_for(dir, stem);
    const fs::path config = dir / fmt::format("{}.cnf", stem);
    if (auto written = write_file(config, request_config(options.common_name) + "\n" + leaf_extensions(options));
        !written) {
        return std::unexpected(written.error());
    }
    if (auto made = generate_key(files.key_pem, options.key_type); !made) {
        return std::unexpected(made.error());
    }
    std::vector<std::string> args{"req",
                                  "-new",
                                  "-x509",
                                  "-config",
                                  config.string(),
                                  "-extensions",
                                  "v3_leaf",
                                  "-key",
                                  files.key_pem.string(),
                                  "-set_serial",
                                  random_serial(),
                                  "-days",
                                  std::to_string(options.days),
                                  "-out",
                                  files.cert_pem.string()};
    // The certificate signs itself, so its own key type decides whether a digest option is passed.
    for (std::string& arg : digest_args(options.key_type, options.digest)) {
        args.push_back(std::move(arg));
    }
    if (auto made = openssl(std::move(args)); !made) {
        return std::unexpected(made.error());
    }
    if (options.der) {
        if (auto made = write_der_forms(dir, stem, files); !made) {
            return std::unexpected(made.error());
        }
    }
    return files;
}

errors::Result<ChainIdentity, CertificateError> make_chain_identity(const fs::path& dir, KeyType key_type,
                                                                    Digest digest, CertificateOptions leaf,
                                                                    std::string root_name,
                                                                    std::string intermediate_name) {
    auto root = CertificateAuthority::create(dir, key_type, digest, std::move(root_name));
    if (!root) {
        return std::unexpected(root.error());
    }
    // Root, intermediate and leaf share one directory and stay apart through the stems "ca",
    // "intermediate" and "leaf".
    auto intermediate = root->issue_intermediate("intermediate", std::move(intermediate_name), key_type, digest);
    if (!intermediate) {
        return std::unexpected(intermediate.error());
    }
    leaf.key_type = key_type;
    leaf.digest = digest;
    // Issued by the intermediate, so the leaf's chain file holds leaf and intermediate. A verifier
    // gets the root from the returned root authority instead.
    auto files = intermediate->issue("leaf", leaf);
    if (!files) {
        return std::unexpected(files.error());
    }
    return ChainIdentity{std::move(*root), std::move(*intermediate), std::move(*files)};
}

}  // namespace testkit
