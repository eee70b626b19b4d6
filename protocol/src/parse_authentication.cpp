/*
 * Decodes an authentication request: a four-byte big-endian code selects the kind, and the bytes
 * after it are that kind's payload. parse_authentication checks the size before each fixed-width
 * read, because the read helpers index without a bounds check. Failures come back as auth::Error,
 * whose message() picks the text by alternative.
 */
#include "protocol/parse_authentication.hpp"

#include <fmt/format.h>

#include "parse_support.hpp"

namespace protocol {

namespace auth {

std::string Error::message() const {
    struct Visitor {
        std::string operator()(const UnknownAuthKind& e) const {
            return fmt::format("Unknown authentication kind {}", e.kind);
        }
        std::string operator()(const ReadingKind&) const { return "Reading kind I/O"; }
        std::string operator()(const BufferTooShort& e) const {
            return fmt::format("Can't fetch another {} bytes from a given buffer", e.expected);
        }
        std::string operator()(const UnterminatedSaslName&) const {
            return "Unterminated name of a SASL authentication mechanism";
        }
    };
    return std::visit(Visitor{}, variant());
}

}  // namespace auth

errors::Result<Authentication, auth::Error> parse_authentication(std::span<const std::byte> body) {
    if (body.size() < 4) {
        return std::unexpected(auth::Error::ReadingKind{detail::fill_error()});
    }
    const std::int32_t code = detail::read_i32_be(body);
    const auto rest = body.subspan(4);
    switch (code) {
        case 0: return auth::Ok{};
        case 2: return auth::KerberosV5{};
        case 3: return auth::CleartextPassword{};
        case 5:
            if (rest.size() < 4) {
                return std::unexpected(auth::Error::BufferTooShort{4});
            }
            // Only the first four bytes become the salt; anything after them is ignored.
            return auth::MD5Password{rest.first(4)};
        case 6: return auth::SCMCredential{};
        case 7: return auth::GSS{};
        // The whole remainder is the data, with no length field or terminator, so an empty
        // remainder is accepted.
        case 8: return auth::GSSContinue{rest};
        case 9: return auth::SSPI{};
        case 10: {
            auth::SASL sasl;
            auto names = rest;
            // The names follow one another and an empty name closes the list. For "A\0B\0\0" the
            // sizes are 2, 2 and 1, and the 1 returns both names. A body that stops before the
            // empty name is an error, even if complete names were read.
            while (true) {
                const auto name = detail::leading_c_string(names);
                if (!name) {
                    return std::unexpected(auth::Error::UnterminatedSaslName{});
                }
                if (name->size_with_nul() == 1) {
                    return sasl;
                }
                sasl.names.emplace_back(*name);
                names = names.subspan(name->size_with_nul());
            }
        }
        case 11: return auth::SASLContinue{rest};
        case 12: return auth::SASLFinal{rest};
        default: return std::unexpected(auth::Error::UnknownAuthKind{code});
    }
}

}  // namespace protocol
