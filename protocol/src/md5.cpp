/*
 * Computes MD5 digests as lower-case hex through OpenSSL and builds on them the answer to
 * PostgreSQL's salted MD5 password request.
 */
#include "protocol/md5.hpp"

#include <array>

#include <openssl/evp.h>

namespace protocol {

namespace {

std::span<const std::byte> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

}  // namespace

// The parts are hashed as one continuous stream, so "ab" and "c" give the same digest as "abc".
// The 16-byte digest becomes 32 characters, high half of each byte first.
std::string md5_hex(std::initializer_list<std::span<const std::byte>> parts) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (const auto part : parts) {
        EVP_DigestUpdate(context, part.data(), part.size());
    }
    EVP_DigestFinal_ex(context, digest.data(), &size);
    EVP_MD_CTX_free(context);

    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0x0F];
    }
    return hex;
}

std::string md5_password_hash(c_strings::CStr user, c_strings::CStr password, std::span<const std::byte> salt) {
    // The password goes before the user name, and the outer hash takes the hex text of this
    // digest, not its raw bytes. Changing either gives an answer the server rejects.
    const std::string inner = md5_hex({password.bytes(), user.bytes()});
    return "md5" + md5_hex({as_bytes(inner), salt});
}

// Only the prefix is checked; what follows may have any length or content, even none.
std::optional<std::string_view> strip_md5_prefix(std::string_view text) noexcept {
    if (!text.starts_with("md5")) {
        return std::nullopt;
    }
    return text.substr(3);
}

}  // namespace protocol
