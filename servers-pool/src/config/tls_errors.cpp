/*
 * Builds the errors of TLS setup, from raw OpenSSL failures up to the error of the whole
 * connector. Each factory pairs a kind with the underlying error, and the kind later selects the
 * wording in message(). That text covers its own level alone; the cause travels separately as the
 * source, so a failed root certificate is a connector error holding a certificate error, which
 * holds the reading or library error.
 */
#include "servers_pool/config/tls_errors.hpp"

#include <openssl/err.h>

#include <fmt/format.h>

namespace servers_pool::config::tls {

// Takes the errors out of the calling thread's queue, oldest first, and joins them with "; ", so
// queued errors A and B give "A; B". The queue is empty afterwards, and a second call would return
// its fallback.
TlsLibraryError TlsLibraryError::from_error_queue(std::string_view fallback) {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        // The call cuts the text to the buffer and terminates it, so a long description is
        // shortened and cannot overrun.
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    // Some failures leave nothing in the queue, for instance a check that simply did not match;
    // the caller's words then keep the message from being blank.
    if (text.empty()) {
        text = fallback;
    }
    return TlsLibraryError(std::move(text));
}

IdentityError IdentityError::load_pkcs12(std::string path, errors::IoError source) {
    return IdentityError(Kind::LoadPkcs12, std::move(path), {}, std::move(source));
}

IdentityError IdentityError::parse_pkcs12(std::string path, TlsLibraryError source) {
    return IdentityError(Kind::ParsePkcs12, std::move(path), {}, std::move(source));
}

IdentityError IdentityError::read_pem(std::string path, errors::IoError source) {
    return IdentityError(Kind::ReadPem, std::move(path), {}, std::move(source));
}

IdentityError IdentityError::read_key(std::string path, errors::IoError source) {
    return IdentityError(Kind::ReadKey, std::move(path), {}, std::move(source));
}

// The one identity error with two paths, because a mismatch between certificate and key cannot be
// blamed on either file alone.
IdentityError IdentityError::parse_pem(std::string pem_path, std::string key_path, TlsLibraryError source) {
    return IdentityError(Kind::ParsePem, std::move(pem_path), std::move(key_path), std::move(source));
}

// Here the path slot carries the settings key, so a key of "PEM" gives "Unable to read the PEM
// identity settings". The reason is plain text and is wrapped to serve as a source like the
// others.
IdentityError IdentityError::unreadable_settings(std::string key, std::string reason) {
    return IdentityError(Kind::UnreadableSettings, std::move(key), {}, errors::TextError(std::move(reason)));
}

std::string IdentityError::message() const {
    switch (kind_) {
        case Kind::LoadPkcs12: return fmt::format("Unable to load a PKCS #12 archive at {}", path_);
        case Kind::ParsePkcs12:
            return fmt::format("Unable to parse a PKCS #12 archive at {} with the provided password", path_);
        case Kind::ReadPem: return fmt::format("Unable to read a PEM certificate at {}", path_);
        case Kind::ReadKey: return fmt::format("Unable to read a key at {}", path_);
        case Kind::ParsePem:
            return fmt::format("Unable to parse a PEM certificate {} with the provided key {}", path_, key_path_);
        case Kind::UnreadableSettings: return fmt::format("Unable to read the {} identity settings", path_);
    }
    // Reached only if the kind matches none of the cases; the return gives that path a defined,
    // empty result.
    return {};
}

ParseCertificateError ParseCertificateError::read(std::string path, errors::IoError source) {
    return ParseCertificateError(Kind::Read, std::move(path), std::move(source));
}

ParseCertificateError ParseCertificateError::der(std::string path, TlsLibraryError source) {
    return ParseCertificateError(Kind::Der, std::move(path), std::move(source));
}

ParseCertificateError ParseCertificateError::pem(std::string path, TlsLibraryError source) {
    return ParseCertificateError(Kind::Pem, std::move(path), std::move(source));
}

// The kind tells an unreadable file from an undecodable one, and the wording names the expected
// encoding, so a PEM file configured as DER can be recognised from the message.
std::string ParseCertificateError::message() const {
    switch (kind_) {
        case Kind::Read: return fmt::format("Unable to load an X509 certificate at {}", path_);
        case Kind::Der: return fmt::format("Unable to parse a DER-encoded X509 certificate at {}", path_);
        case Kind::Pem: return fmt::format("Unable to parse a PEM-encoded X509 certificate at {}", path_);
    }
    return {};
}

TlsConnectorError TlsConnectorError::load_identity(IdentityError source) {
    return TlsConnectorError(Kind::LoadIdentity, std::move(source));
}

TlsConnectorError TlsConnectorError::build_connector(TlsLibraryError source) {
    return TlsConnectorError(Kind::BuildConnector, std::move(source));
}

TlsConnectorError TlsConnectorError::add_root_cert(ParseCertificateError source) {
    return TlsConnectorError(Kind::AddRootCert, std::move(source));
}

std::string TlsConnectorError::message() const {
    switch (kind_) {
        case Kind::LoadIdentity: return "Unable to load a client's identity";
        case Kind::BuildConnector: return "Unable to build a TLS connector";
        case Kind::AddRootCert: return "Failed to add root certificates";
    }
    return {};
}

}  // namespace servers_pool::config::tls
