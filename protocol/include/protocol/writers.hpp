#pragma once
// Writers of the typed messages the system composes, straight into a buffer
// the caller owns: a cursor (written at its position, which advances) or a
// region (written from its first byte). A writer returns the number of bytes
// it wrote; on a full buffer it writes what fits and fails with WriteZero
// "failed to write whole buffer", and the caller must not send the buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "c_strings/c_string.hpp"
#include "c_strings/cursor.hpp"
#include "errors/error.hpp"
#include "errors/io_error.hpp"
#include "protocol/authentication.hpp"

namespace protocol {

using c_strings::Cursor;
using Written = errors::Result<std::size_t, errors::IoError>;

// BackendKeyData, 13 bytes.
errors::Result<std::size_t, errors::IoError> write_backend_key_data(std::int32_t process_id, std::int32_t secret_key,
                                                                    Cursor& sink) noexcept;

// Query with the text as a C string. A text whose written length is
// 2,147,483,644 or more is refused ("Can't represent {} + 4 as i32", kind
// InvalidInput) before anything is written.
errors::Result<std::size_t, errors::IoError> write_query_message(std::span<std::byte> region,
                                                                 std::string_view query) noexcept;

// ParameterStatus; the value as text (written as a C string) or as a C
// string copied byte for byte (a value split out of a server's ParameterStatus).
errors::Result<std::size_t, errors::IoError> write_parameter_status(std::string_view name, std::string_view value,
                                                                    Cursor& sink) noexcept;
errors::Result<std::size_t, errors::IoError> write_parameter_status(std::string_view name, c_strings::CStr value,
                                                                    Cursor& sink) noexcept;

// NegotiateProtocolVersion: 'v', the length, the newest protocol version of
// the requested major version that the server speaks (PostgreSQL servers
// write the whole version code there, 196608 for 3.0), then the count and
// names of the protocol options (`_pq_.` parameters) it did not recognise.
errors::Result<std::size_t, errors::IoError> write_negotiate_protocol_version(std::int32_t newest_version,
                                                                              std::span<const std::string> unrecognised,
                                                                              Cursor& sink) noexcept;

// An Authentication request: 'R', the length, the code and the payload.
errors::Result<std::size_t, errors::IoError> write_authentication(const Authentication& authentication,
                                                                  Cursor& sink) noexcept;
errors::Result<std::size_t, errors::IoError> write_authentication(const Authentication& authentication,
                                                                  std::span<std::byte> region) noexcept;

// The extended query protocol, as a client sends it. Names and texts go
// through the C-string conversion; an empty name is the unnamed statement or
// portal. A message longer than the protocol's length field can say fails
// with "Too long payload" (kind InvalidInput) before anything is written.

// What Describe and Close refer to.
enum class DescribeTarget : char { Statement = 'S', Portal = 'P' };

// Parse of `query` into `statement`, with these parameter type OIDs (0: let
// the server infer).
errors::Result<std::size_t, errors::IoError> write_parse(std::string_view statement, std::string_view query,
                                                         std::span<const std::int32_t> parameter_types,
                                                         Cursor& sink) noexcept;
// Bind of `statement` to `portal` without parameters, every result column in text.
errors::Result<std::size_t, errors::IoError> write_bind(std::string_view portal, std::string_view statement,
                                                        Cursor& sink) noexcept;
errors::Result<std::size_t, errors::IoError> write_describe(DescribeTarget target, std::string_view name,
                                                            Cursor& sink) noexcept;
// Execute of `portal`; `max_rows` 0 is no limit.
errors::Result<std::size_t, errors::IoError> write_execute(std::string_view portal, std::int32_t max_rows,
                                                           Cursor& sink) noexcept;
errors::Result<std::size_t, errors::IoError> write_close(DescribeTarget target, std::string_view name,
                                                         Cursor& sink) noexcept;
// Sync and Terminate, 5 bytes each.
errors::Result<std::size_t, errors::IoError> write_sync(Cursor& sink) noexcept;
errors::Result<std::size_t, errors::IoError> write_terminate(Cursor& sink) noexcept;

// A StartupMessage under construction: start, add parameters, finish. The
// length goes into the first four bytes last.
class StartupMessageBuilder {
public:
    // Fails with "Buffer is too short: {} < 8" (kind InvalidData) for fewer
    // than 8 bytes; writes the protocol version 196608.
    static errors::Result<StartupMessageBuilder, errors::IoError> start(std::span<std::byte> buffer) noexcept;

    // A name given as text goes through the C-string conversion; names and
    // values given as C strings are copied as they are.
    errors::Result<void, errors::IoError> add_parameter(std::string_view name, c_strings::CStr value) noexcept;
    errors::Result<void, errors::IoError> add_parameter(c_strings::CStr name, c_strings::CStr value) noexcept;

    // Writes the closing NUL and the length; the result is the size of the
    // whole message. Past 2,147,483,647 bytes: "Too many parameters".
    errors::Result<std::size_t, errors::IoError> finish_startup_message() noexcept;

    std::size_t length() const noexcept { return length_; }

private:
    explicit StartupMessageBuilder(std::span<std::byte> buffer) noexcept : buffer_(buffer), free_(buffer, 8) {}

    std::span<std::byte> buffer_;
    Cursor free_;
    std::size_t length_ = 8;
};

inline constexpr std::int32_t protocol_version_3 = 196608;

}  // namespace protocol
