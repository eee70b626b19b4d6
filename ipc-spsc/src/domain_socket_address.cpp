// Parsing and showing the collector's Unix-domain socket addresses.
#include "ipc_spsc/domain_socket_address.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "errors/text.hpp"

namespace ipc_spsc {

namespace {

// Bytes before the path area, 2 on Linux. Each used length counts them.
constexpr std::size_t family_size = offsetof(sockaddr_un, sun_path);
constexpr std::size_t path_limit = sizeof(sockaddr_un::sun_path);  // 108
// Divides two refusals: paths of 109 to 4095 bytes give ENAMETOOLONG, longer ones EINVAL.
constexpr std::size_t path_max = 4096;

}  // namespace

// As a friend it can fill the private fields. It checks nothing itself, so the caller must pass at
// most path_limit bytes or the copy overruns the path area.
class DomainSocketAddressBuilder {
public:
    // `bytes` goes into the path area as it is, without a closing zero.
    static DomainSocketAddress make(std::string_view bytes) {
        DomainSocketAddress address;
        address.address_.sun_family = AF_UNIX;
        std::memcpy(address.address_.sun_path, bytes.data(), bytes.size());
        // The length alone marks the end. "@abc" is stored as a zero byte and "abc", giving 2 + 4
        // = 6 on Linux, and a 108-byte path fills the area with no terminator.
        address.length_ = static_cast<socklen_t>(family_size + bytes.size());
        return address;
    }
};

// The view points into this address and must not outlive it. For a bare "@" it is empty, though
// the address is still abstract.
std::string_view DomainSocketAddress::name() const noexcept {
    std::string_view bytes(address_.sun_path, length_ - family_size);
    if (is_abstract()) {
        bytes.remove_prefix(1);
    }
    return bytes;
}

std::string DomainSocketAddress::to_string() const {
    const std::string text = errors::lossy_utf8(name());
    return is_abstract() ? "@" + text : text;
}

bool operator==(const DomainSocketAddress& a, const DomainSocketAddress& b) noexcept {
    // Equal lengths are checked first, so memcmp reads only used bytes. It also compares past zero
    // bytes, which abstract names may contain.
    return a.length_ == b.length_ &&
           std::memcmp(a.address_.sun_path, b.address_.sun_path, a.length_ - family_size) == 0;
}

std::string AddressParseError::message() const {
    switch (kind_) {
        case Kind::Empty: return "Unix address can not be empty";
        case Kind::LowLevel: return "Low-level address parsing error";
    }
    return {};
}

errors::Result<DomainSocketAddress, AddressParseError> parse_domain_socket_address(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(AddressParseError::empty());
    }
    if (text.starts_with('@')) {
        const std::string_view name = text.substr(1);
        // The leading zero byte takes one byte of the path area.
        if (name.size() > path_limit - 1) {
            return std::unexpected(AddressParseError::low_level(errors::IoError::from_os(ENAMETOOLONG)));
        }
        std::string bytes(1, '\0');
        bytes += name;
        return DomainSocketAddressBuilder::make(bytes);
    }
    // Tested before the length limit, so a 200-byte path with a zero byte gives EINVAL. A leading
    // zero would otherwise make the path count as abstract.
    if (text.size() >= path_max || text.find('\0') != std::string_view::npos) {
        return std::unexpected(AddressParseError::low_level(errors::IoError::from_os(EINVAL)));
    }
    if (text.size() > path_limit) {
        return std::unexpected(AddressParseError::low_level(errors::IoError::from_os(ENAMETOOLONG)));
    }
    return DomainSocketAddressBuilder::make(text);
}

}  // namespace ipc_spsc
