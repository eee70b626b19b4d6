#pragma once
// An operating-system or stream error: a kind, and either an OS error number
// or a text of its own.

#include <optional>
#include <string>
#include <system_error>

#include "errors/error.hpp"

namespace errors {

class IoError final : public Error {
public:
    enum class Kind {
        NotFound,
        PermissionDenied,
        ConnectionRefused,
        ConnectionReset,
        ConnectionAborted,
        NotConnected,
        AddrInUse,
        AddrNotAvailable,
        BrokenPipe,
        AlreadyExists,
        WouldBlock,
        InvalidInput,
        InvalidData,
        TimedOut,
        WriteZero,
        Interrupted,
        Unsupported,
        UnexpectedEof,
        OutOfMemory,
        Other,
    };

    // An error reported by the operating system as `errno`.
    static IoError from_os(int os_code);
    // An error of a library that reports std::error_code.
    static IoError from_error_code(const std::error_code& code);
    // An error of the given kind with its standard text.
    static IoError of_kind(Kind kind);
    // An error of the given kind with a text of its own.
    static IoError custom(Kind kind, std::string text);

    Kind kind() const noexcept { return kind_; }
    std::optional<int> os_code() const noexcept { return os_code_; }

    // "<description> (os error N)" for OS errors, else the text or the kind's text.
    std::string message() const override;

    static std::string_view kind_text(Kind kind);
    static Kind kind_of_os_code(int os_code);

private:
    IoError(Kind kind, std::optional<int> os_code, std::string text)
        : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

    Kind kind_;
    std::optional<int> os_code_;
    std::string text_;
};

}  // namespace errors
