#pragma once
// Errors of loading TLS identities and certificates and of building a
// connector. Each keeps the configured paths as written and its cause.

#include <string>

#include "errors/error.hpp"
#include "errors/io_error.hpp"

namespace servers_pool::config::tls {

// What the TLS library reported: the calling thread's error queue, drained.
class TlsLibraryError final : public errors::Error {
public:
    // Takes every entry of the error queue; `fallback` is the text when the
    // queue is empty (a failure the library did not describe).
    static TlsLibraryError from_error_queue(std::string_view fallback);
    explicit TlsLibraryError(std::string text) : text_(std::move(text)) {}

    std::string message() const override { return text_; }

private:
    std::string text_;
};

class IdentityError final : public errors::Error {
public:
    enum class Kind {
        LoadPkcs12,
        ParsePkcs12,
        ReadPem,
        ReadKey,
        ParsePem,
        // The `DER` or `PEM` value of the settings did not read.
        UnreadableSettings,
    };

    static IdentityError load_pkcs12(std::string path, errors::IoError source);
    static IdentityError parse_pkcs12(std::string path, TlsLibraryError source);
    static IdentityError read_pem(std::string path, errors::IoError source);
    static IdentityError read_key(std::string path, errors::IoError source);
    static IdentityError parse_pem(std::string pem_path, std::string key_path, TlsLibraryError source);
    static IdentityError unreadable_settings(std::string key, std::string reason);

    Kind kind() const noexcept { return kind_; }
    // The archive's or the file's path; `pem_path` for ParsePem; the key
    // name ("DER" or "PEM") for UnreadableSettings.
    const std::string& path() const noexcept { return path_; }
    // Only for ParsePem.
    const std::string& key_path() const noexcept { return key_path_; }

    std::string message() const override;
    const errors::Error* source() const noexcept override { return &source_; }

private:
    IdentityError(Kind kind, std::string path, std::string key_path, errors::BoxedError source)
        : kind_(kind), path_(std::move(path)), key_path_(std::move(key_path)), source_(std::move(source)) {}

    Kind kind_;
    std::string path_;
    std::string key_path_;
    errors::BoxedError source_;
};

class ParseCertificateError final : public errors::Error {
public:
    enum class Kind { Read, Der, Pem };

    static ParseCertificateError read(std::string path, errors::IoError source);
    static ParseCertificateError der(std::string path, TlsLibraryError source);
    static ParseCertificateError pem(std::string path, TlsLibraryError source);

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }

    std::string message() const override;
    const errors::Error* source() const noexcept override { return &source_; }

private:
    ParseCertificateError(Kind kind, std::string path, errors::BoxedError source)
        : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}

    Kind kind_;
    std::string path_;
    errors::BoxedError source_;
};

class TlsConnectorError final : public errors::Error {
public:
    enum class Kind { LoadIdentity, BuildConnector, AddRootCert };

    static TlsConnectorError load_identity(IdentityError source);
    static TlsConnectorError build_connector(TlsLibraryError source);
    static TlsConnectorError add_root_cert(ParseCertificateError source);

    Kind kind() const noexcept { return kind_; }

    std::string message() const override;
    const errors::Error* source() const noexcept override { return &source_; }

private:
    TlsConnectorError(Kind kind, errors::BoxedError source) : kind_(kind), source_(std::move(source)) {}

    Kind kind_;
    errors::BoxedError source_;
};

}  // namespace servers_pool::config::tls
