// The symbolic form of operating-system error numbers.
#include "errors/os_code.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace errors {

// Call right after the failing system call, since later library calls may overwrite errno.
OsCode OsCode::last() noexcept { return OsCode(errno); }

std::string OsCode::message() const {
    const char* name = strerrorname_np(code_);
    char buffer[256];
    const char* text = strerror_r(code_, buffer, sizeof buffer);
    // A null name marks a number the C library doesn't know, so 99999 gives "Unknown error 99999".
    if (name == nullptr) {
        return fmt::format("Unknown error {}", code_);
    }
    return fmt::format("{}: {}", name, text != nullptr ? text : "Unknown error");
}

}  // namespace errors
