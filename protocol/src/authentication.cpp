/*
 * Gives an authentication request its wire code, a copy that holds its own bytes, and a debug
 * text. All three work on one variant: the code is looked up by the index of the alternative,
 * while the copy and the text are selected by its type through std::visit. A new alternative
 * therefore touches the code table and both visitors.
 */
#include "protocol/authentication.hpp"

#include <fmt/format.h>

#include "c_strings/byte_text.hpp"
#include "errors/variant_error.hpp"

namespace protocol {

namespace {

// Goes through view(), so borrowed and owned bytes are treated alike, and the result holds a fresh
// vector in either case.
CowBytes owned(const CowBytes& bytes) {
    const auto view = bytes.view();
    return std::vector<std::byte>(view.begin(), view.end());
}

// Bytes are written in decimal: 0x01 0xff gives "[1, 255]", and no bytes give "[]".
std::string bytes_text(const CowBytes& bytes) {
    std::string text = "[";
    for (const std::byte b : bytes.view()) {
        if (text.size() > 1) {
            text += ", ";
        }
        text += fmt::format("{}", std::to_integer<unsigned>(b));
    }
    return text + "]";
}

}  // namespace

std::int32_t authentication_code(const Authentication& authentication) noexcept {
    // Ordered like the alternatives of the variant, not by number, which is why 9 stands before 8.
    // Index 3, for example, gives 5. An alternative inserted in the middle needs its code at the
    // same position, or the later ones shift.
    static constexpr std::int32_t codes[] = {0, 2, 3, 5, 6, 7, 9, 8, 10, 11, 12};
    return codes[authentication.index()];
}

// Alternatives that carry bytes or names have their own lambda; the generic one copies the rest as
// they are. A new alternative with borrowed bytes would fall into the generic lambda and stay
// borrowed, without a compile error.
Authentication into_owned(const Authentication& authentication) {
    return std::visit(
        errors::Overloaded{
            [](const auth::MD5Password& a) -> Authentication { return auth::MD5Password{owned(a.salt)}; },
            [](const auth::GSSContinue& a) -> Authentication { return auth::GSSContinue{owned(a.data)}; },
            [](const auth::SASLContinue& a) -> Authentication { return auth::SASLContinue{owned(a.data)}; },
            [](const auth::SASLFinal& a) -> Authentication { return auth::SASLFinal{owned(a.additional_data)}; },
            [](const auth::SASL& a) -> Authentication {
                auth::SASL copy;
                copy.names.reserve(a.names.size());
                for (const auto& name : a.names) {
                    // Building a CString from the view gives the copy its own storage for the
                    // name.
                    copy.names.emplace_back(c_strings::CString(name.view()));
                }
                return copy;
            },
            [](const auto& a) -> Authentication { return a; },
        },
        authentication);
}

// There is no generic lambda here, so an alternative without a text of its own fails to compile.
std::string debug_text(const Authentication& authentication) {
    return std::visit(
        errors::Overloaded{
            [](const auth::Ok&) -> std::string { return "Ok"; },
            [](const auth::KerberosV5&) -> std::string { return "KerberosV5"; },
            [](const auth::CleartextPassword&) -> std::string { return "CleartextPassword"; },
            [](const auth::MD5Password& a) { return fmt::format("MD5Password {{ salt: {} }}", bytes_text(a.salt)); },
            [](const auth::SCMCredential&) -> std::string { return "SCMCredential"; },
            [](const auth::GSS&) -> std::string { return "GSS"; },
            [](const auth::SSPI&) -> std::string { return "SSPI"; },
            [](const auth::GSSContinue& a) { return fmt::format("GSSContinue {{ data: {} }}", bytes_text(a.data)); },
            [](const auth::SASL& a) {
                std::string names;
                for (const auto& name : a.names) {
                    names += names.empty() ? "" : ", ";
                    names += c_strings::quoted_escaped(name.view().bytes());
                }
                return fmt::format("SASL {{ names: [{}] }}", names);
            },
            [](const auth::SASLContinue& a) { return fmt::format("SASLContinue {{ data: {} }}", bytes_text(a.data)); },
            [](const auth::SASLFinal& a) {
                return fmt::format("SASLFinal {{ additional_data: {} }}", bytes_text(a.additional_data));
            },
        },
        authentication);
}

}  // namespace protocol
