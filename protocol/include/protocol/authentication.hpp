#pragma once
// An authentication request of a server: written towards clients, parsed
// from database servers. Byte fields and SASL names are borrowed (from a
// received body or constant data) or owned; `into_owned` copies them.

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "c_strings/c_string.hpp"

namespace protocol {

// Either a view or the owned data it would view.
template <typename View, typename Owned>
class Cow {
public:
    Cow(View view) : value_(view) {}                // NOLINT: implicit on purpose
    Cow(Owned owned) : value_(std::move(owned)) {}  // NOLINT: implicit on purpose

    View view() const noexcept {
        if (const Owned* owned = std::get_if<Owned>(&value_)) {
            return View(*owned);
        }
        return std::get<View>(value_);
    }
    bool is_owned() const noexcept { return std::holds_alternative<Owned>(value_); }

private:
    std::variant<View, Owned> value_;
};

using CowBytes = Cow<std::span<const std::byte>, std::vector<std::byte>>;
using CowCStr = Cow<c_strings::CStr, c_strings::CString>;

namespace auth {

struct Ok {};
struct KerberosV5 {};
struct CleartextPassword {};
struct MD5Password {
    CowBytes salt;
};
struct SCMCredential {};
struct GSS {};
struct SSPI {};
struct GSSContinue {
    CowBytes data;
};
struct SASL {
    // Each name carries its own NUL.
    std::vector<CowCStr> names;
};
struct SASLContinue {
    CowBytes data;
};
struct SASLFinal {
    CowBytes additional_data;
};

}  // namespace auth

// In the order of the variants.
using Authentication =
    std::variant<auth::Ok, auth::KerberosV5, auth::CleartextPassword, auth::MD5Password, auth::SCMCredential, auth::GSS,
                 auth::SSPI, auth::GSSContinue, auth::SASL, auth::SASLContinue, auth::SASLFinal>;

// The request code written and read for the variant: Ok 0, MD5Password 5, SASL 10, ...
std::int32_t authentication_code(const Authentication& authentication) noexcept;

// The same value owning copies of all its bytes and C strings.
Authentication into_owned(const Authentication& authentication);

// The variant name with its record: "MD5Password { salt: [1, 2, 3, 4] }".
std::string debug_text(const Authentication& authentication);

}  // namespace protocol
