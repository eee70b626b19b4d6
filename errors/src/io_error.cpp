/*
 * Builds I/O errors from errno values, std::error_code or a bare kind, and words them on demand.
 * The factories store just the facts; message() picks the text later, trying the OS number first,
 * then the custom text, then the kind's standard wording. One switch maps errno to a kind, the
 * other a kind to words.
 */
#include "errors/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace errors {

namespace {

std::string os_description(int os_code) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be into `buffer`.
    const char* text = strerror_r(os_code, buffer, sizeof buffer);
    // Copied into a std::string before `buffer` goes out of scope, since the pointer may lead into
    // it.
    return text != nullptr ? std::string(text) : std::string("Unknown error");
}

}  // namespace

// The text stays empty: message() asks the system for it whenever an OS number is set.
IoError IoError::from_os(int os_code) { return IoError(kind_of_os_code(os_code), os_code, {}); }

IoError IoError::from_error_code(const std::error_code& code) {
    // Both categories carry errno values on POSIX, so the number is kept and mapped. Other
    // categories have their own numbering, so only their text is kept, under Kind::Other.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return from_os(code.value());
    }
    return IoError(Kind::Other, std::nullopt, code.message());
}

IoError IoError::of_kind(Kind kind) { return IoError(kind, std::nullopt, {}); }

IoError IoError::custom(Kind kind, std::string text) { return IoError(kind, std::nullopt, std::move(text)); }

std::string IoError::message() const {
    if (os_code_) {
        return fmt::format("{} (os error {})", os_description(*os_code_), *os_code_);
    }
    // A custom text that is empty falls through to the kind's wording.
    if (!text_.empty()) {
        return text_;
    }
    return std::string(kind_text(kind_));
}

std::string_view IoError::kind_text(Kind kind) {
    switch (kind) {
        case Kind::NotFound: return "entity not found";
        case Kind::PermissionDenied: return "permission denied";
        case Kind::ConnectionRefused: return "connection refused";
        case Kind::ConnectionReset: return "connection reset";
        case Kind::ConnectionAborted: return "connection aborted";
        case Kind::NotConnected: return "not connected";
        case Kind::AddrInUse: return "address in use";
        case Kind::AddrNotAvailable: return "address not available";
        case Kind::BrokenPipe: return "broken pipe";
        case Kind::AlreadyExists: return "entity already exists";
        case Kind::WouldBlock: return "operation would block";
        case Kind::InvalidInput: return "invalid input parameter";
        case Kind::InvalidData: return "invalid data";
        case Kind::TimedOut: return "timed out";
        case Kind::WriteZero: return "failed to write whole buffer";
        case Kind::Interrupted: return "operation interrupted";
        case Kind::Unsupported: return "unsupported";
        case Kind::UnexpectedEof: return "unexpected end of file";
        case Kind::OutOfMemory: return "out of memory";
        case Kind::Other: return "other error";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn about a kind left out.
    return "other error";
}

IoError::Kind IoError::kind_of_os_code(int os_code) {
    switch (os_code) {
        case ENOENT: return Kind::NotFound;
        // EPERM and EACCES collapse into one kind; os_code() still tells them apart.
        case EPERM:
        case EACCES: return Kind::PermissionDenied;
        case ECONNREFUSED: return Kind::ConnectionRefused;
        case ECONNRESET: return Kind::ConnectionReset;
        case ECONNABORTED: return Kind::ConnectionAborted;
        case ENOTCONN: return Kind::NotConnected;
        case EADDRINUSE: return Kind::AddrInUse;
        case EADDRNOTAVAIL: return Kind::AddrNotAvailable;
        case EPIPE: return Kind::BrokenPipe;
        case EEXIST: return Kind::AlreadyExists;
        // EWOULDBLOCK has the same value on Linux, where a second case label for it would not
        // compile.
        case EAGAIN: return Kind::WouldBlock;
        case EINVAL: return Kind::InvalidInput;
        case ETIMEDOUT: return Kind::TimedOut;
        case EINTR: return Kind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return Kind::Unsupported;
        case ENOMEM: return Kind::OutOfMemory;
        default: return Kind::Other;
    }
}

}  // namespace errors
