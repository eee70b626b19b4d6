/*
 * Compares, hashes and prints a server address, which is a resolved socket address, a host with a
 * port, or a Unix socket path. Each operation visits the stored alternative and treats it by its
 * type. Equality and hashing both reduce a path to its components through one helper, so two
 * spellings that compare equal also hash equally; a change to one must be made in the other. The
 * plain text is the short form, while the debug text names the alternative and quotes its strings.
 */
#include "servers_pool/server/address.hpp"

#include <string_view>
#include <vector>

#include "errors/text.hpp"

namespace servers_pool::server {

namespace {

// A double-quoted text with the usual escapes; bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const errors::Utf8Sequence sequence = errors::utf8_sequence(text.substr(i));
        if (!sequence.valid) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            // Only one byte is skipped after a bad sequence, so a valid character right behind it
            // is still decoded and shown as itself.
            ++i;
        } else if (sequence.length > 1) {
            out.append(text.substr(i, sequence.length));
            i += sequence.length;
        } else {
            errors::append_escaped(out, text[i]);
            ++i;
        }
    }
    out += '"';
    return out;
}

// The path's components: a leading "/" as its own component, empty and "."
// components dropped except a "." at the very start of a relative path.
std::vector<std::string_view> components(std::string_view path) {
    // "/run//pg/./" gives "/", "run", "pg", while "./pg" keeps its leading "." and so differs from
    // "pg". A ".." stays as it is. The parts are views into the path, which must outlive them.
    std::vector<std::string_view> parts;
    const bool absolute = path.starts_with('/');
    if (absolute) {
        parts.push_back("/");
    }
    std::size_t start = 0;
    // The bound includes path.size() so that the piece after the last slash is looked at too; it
    // is empty for a path ending in a slash and is dropped. The last step puts start past the
    // size, which ends the loop.
    for (std::size_t index = 0; start <= path.size(); ++index) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && (part != "." || (index == 0 && !absolute))) {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return parts;
}

void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

bool Address::operator==(const Address& other) const {
    // Different alternatives are never equal, and the check also guarantees that std::get below
    // finds the same type and cannot throw.
    if (value_.index() != other.value_.index()) {
        return false;
    }
    return std::visit(
        [&other](const auto& mine) -> bool {
            using T = std::decay_t<decltype(mine)>;
            const T& theirs = std::get<T>(other.value_);
            if constexpr (std::is_same_v<T, TcpFixed>) {
                return mine.address == theirs.address;
            } else if constexpr (std::is_same_v<T, Tcp>) {
                return mine.host == theirs.host && mine.port == theirs.port;
            } else {
                return components(mine.path) == components(theirs.path);
            }
        },
        value_);
}

std::string Address::to_string() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TcpFixed>) {
                return v.address.to_string();
            } else if constexpr (std::is_same_v<T, Tcp>) {
                return fmt::format("{}:{}", v.host, v.port);
            } else {
                return connection::unix_path_text(v.path);
            }
        },
        value_);
}

std::string Address::debug_text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, TcpFixed>) {
                return fmt::format("TcpFixed({})", v.address.to_string());
            } else if constexpr (std::is_same_v<T, Tcp>) {
                // The doubled braces are format escapes: host db and port 5432 print as Tcp {
                // host: "db", port: 5432 }.
                return fmt::format("Tcp {{ host: {}, port: {} }}", debug_quoted(v.host), v.port);
            } else {
                return fmt::format("Unix({})", debug_quoted(v.path));
            }
        },
        value_);
}

std::size_t Address::hash() const {
    // Starting from the alternative's index keeps different kinds of address apart even when their
    // fields hash alike.
    std::size_t seed = value_.index();
    std::visit(
        [&seed](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            const std::hash<std::string_view> text_hash;
            if constexpr (std::is_same_v<T, TcpFixed>) {
                const auto& a = v.address;
                mix(seed, a.is_v6());
                for (const auto b : a.octets()) {
                    mix(seed, b);
                }
                mix(seed, a.port());
                mix(seed, a.flowinfo());
                mix(seed, a.scope_id());
            } else if constexpr (std::is_same_v<T, Tcp>) {
                mix(seed, text_hash(v.host));
                mix(seed, v.port);
            } else {
                // Hashing the raw path instead would put "/run//pg" and "/run/pg" in different
                // buckets although they compare equal.
                for (const std::string_view part : components(v.path)) {
                    mix(seed, text_hash(part));
                }
            }
        },
        value_);
    return seed;
}

}  // namespace servers_pool::server
