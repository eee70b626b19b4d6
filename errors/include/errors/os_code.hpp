#pragma once
// An operating-system error number shown the way the metrics channel's
// errors show it: the symbolic name, ": " and the system's description
// ("ECONNREFUSED: Connection refused"). Streams keep using `IoError`; this is
// for plain system calls whose code is the whole story.

#include <string>

#include "errors/error.hpp"

namespace errors {

class OsCode final : public Error {
public:
    explicit OsCode(int code) noexcept : code_(code) {}
    // The calling thread's current errno.
    static OsCode last() noexcept;

    int code() const noexcept { return code_; }
    std::string message() const override;

private:
    int code_;
};

}  // namespace errors
