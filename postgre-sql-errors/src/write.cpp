/*
 * Serialises an error record as a PostgreSQL ErrorResponse: type byte 'E', big-endian length,
 * severity, code, message, the remaining fields and a closing zero byte. The length precedes the
 * content, so write_record adds up the sizes first and then writes. The public overloads accept a
 * viewing or owning record and a cursor or raw buffer.
 */
#include "postgre_sql_errors/write.hpp"

#include <cstdint>
#include <limits>

namespace postgre_sql_errors {

namespace {

constexpr char no_message[] = "No message";

// Returns the value with its NUL whichever type the field holds; the length sum and the write loop
// both use it and so agree.
std::span<const std::byte> value_bytes(const auto& field) {
    if (const auto* severity = field.severity_value()) {
        return severity_c_string(*severity);
    }
    if (const auto* code = field.sql_code_value()) {
        return code_c_string(*code);
    }
    return c_strings::CStr(*field.text_value()).bytes_with_nul();
}

template <typename Text>
errors::Result<std::size_t, errors::IoError> write_record(const BasicPostgreError<Text>& record,
                                                          c_strings::Cursor& sink) {
    const auto message = record.message ? c_strings::CStr(*record.message) : c_strings::CStr::from_literal(no_message);
    // 20 is the length field (4), the codes S, C and M (3), severity (6), SQLSTATE (6) and the
    // final zero (1). With "No message", 11 bytes, the length is 31.
    std::uint64_t length = 20 + message.size_with_nul();
    for (const auto& field : record.other_fields) {
        length += 1 + value_bytes(field).size();
    }

    if (auto done = sink.write_u8('E'); !done) {
        return std::unexpected(std::move(done.error()));
    }
    // Must come before the cast to 32 bits, which could not hold a larger value.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        return std::unexpected(errors::IoError::custom(errors::IoError::Kind::InvalidData, "Too many parameters"));
    }

    if (auto done = sink.write_i32_be(static_cast<std::int32_t>(length)); !done) {
        return std::unexpected(std::move(done.error()));
    }
    const std::byte s_code{'S'};
    const std::byte c_code{'C'};
    const std::byte m_code{'M'};
    const std::span<const std::byte> head[] = {
        {&s_code, 1}, severity_c_string(record.severity), {&c_code, 1}, code_c_string(record.sqlstate_code),
        {&m_code, 1}, message.bytes_with_nul(),
    };
    for (const auto part : head) {
        if (auto done = sink.write(part); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    for (const auto& field : record.other_fields) {
        // A custom field has no code in the kinds table, so its own id is sent.
        const std::uint8_t code = field.kind == FieldKind::Custom ? field.id : field_code(field.kind);
        auto done = sink.write_u8(code);
        if (done) {
            done = sink.write(value_bytes(field));
        }
        if (!done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    if (auto done = sink.write_u8(0); !done) {
        return std::unexpected(std::move(done.error()));
    }
    // The length field does not count the type byte, hence the extra 1.
    return static_cast<std::size_t>(length) + 1;
}

}  // namespace

errors::Result<std::size_t, errors::IoError> write_error_response(const PostgreErrorView& record,
                                                                  c_strings::Cursor& sink) {
    return write_record(record, sink);
}

errors::Result<std::size_t, errors::IoError> write_error_response(const PostgreError& record, c_strings::Cursor& sink) {
    return write_record(record, sink);
}

errors::Result<std::size_t, errors::IoError> write_error_response(const PostgreErrorView& record,
                                                                  std::span<std::byte> buffer) {
    c_strings::Cursor sink(buffer);
    return write_record(record, sink);
}

errors::Result<std::size_t, errors::IoError> write_error_response(const PostgreError& record,
                                                                  std::span<std::byte> buffer) {
    c_strings::Cursor sink(buffer);
    return write_record(record, sink);
}

}  // namespace postgre_sql_errors
