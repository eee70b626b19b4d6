/*
 * Maps the TLS protocol versions to their configuration spellings and to the OpenSSL constants
 * that set the version bounds of a client context.
 */
#include "servers_pool/config/tls.hpp"

#include <openssl/ssl.h>

namespace servers_pool::config::tls {

std::string_view tls_protocol_name(TlsProtocol protocol) {
    switch (protocol) {
        case TlsProtocol::Tlsv10: return "TLSv10";
        case TlsProtocol::Tlsv11: return "TLSv11";
        case TlsProtocol::Tlsv12: return "TLSv12";
    }
    return {};
}

std::optional<TlsProtocol> parse_tls_protocol(std::string_view text) {
    for (const TlsProtocol protocol : {TlsProtocol::Tlsv10, TlsProtocol::Tlsv11, TlsProtocol::Tlsv12}) {
        // Comparing with tls_protocol_name keeps both directions on one spelling. The match is
        // exact, so "TLSv12" is found and "tlsv12" gives nullopt.
        if (text == tls_protocol_name(protocol)) {
            return protocol;
        }
    }
    return std::nullopt;
}

int tls_protocol_version(TlsProtocol protocol) {
    switch (protocol) {
        case TlsProtocol::Tlsv10: return TLS1_VERSION;
        case TlsProtocol::Tlsv11: return TLS1_1_VERSION;
        case TlsProtocol::Tlsv12: return TLS1_2_VERSION;
    }
    return 0;
}

TlsClientConfig clone_tls_client_config(const TlsClientConfig& config) { return config; }

}  // namespace servers_pool::config::tls
