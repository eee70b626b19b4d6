/*
 * Serialises protocol messages into a caller's buffer. A typed message is a type byte, a four-byte
 * big-endian length and a payload; the length counts itself but not the type byte, so the writers
 * return one more than it as the number of bytes written. Variable lengths are checked against the
 * limit before the first byte goes out, and later steps are chained through `done`, so the first
 * failure stops the rest. StartupMessageBuilder works the other way round: it writes parameters
 * first and the length last, when the total is known.
 */
#include "protocol/writers.hpp"

#include <initializer_list>
#include <limits>

#include <fmt/format.h>

namespace protocol {

namespace {


// The length field is a signed 32-bit integer, so this is the largest value it can carry.
constexpr std::size_t max_length = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

errors::IoError too_long_payload() {
    return errors::IoError::custom(errors::IoError::Kind::InvalidInput, "Too long payload");
}

// Writes the type byte and the length field.
errors::Result<void, errors::IoError> write_frame_start(Cursor& sink, char type, std::size_t length) noexcept {
    auto done = sink.write_u8(static_cast<std::uint8_t>(type));
    if (!done) {
        return done;
    }
    // The cast keeps the value only if the caller has already checked `length` against max_length.
    return sink.write_i32_be(static_cast<std::int32_t>(length));
}

// Shared by both write_parameter_status overloads. `write_value` must write exactly `value_length`
// bytes, terminator included, since the length field goes out before it runs.
template <typename WriteValue>
Written write_parameter_status_with(std::string_view name, std::size_t value_length, WriteValue&& write_value,
                                    Cursor& sink) noexcept {
    // The 4 is the length field itself. Name "a" and value "b" give 4 + 2 + 2 = 8, and the
    // function returns 9.
    const std::size_t length = 4 + c_strings::c_string_len(name) + value_length;
    if (length > max_length) {
        return std::unexpected(too_long_payload());
    }
    auto done = write_frame_start(sink, 'S', length);
    if (done) {
        done = c_strings::write_as_c_string(name, sink);
    }
    if (done) {
        done = write_value();
    }
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return length + 1;
}

// The payload after the code, as one or more byte parts.
struct Payload {
    std::span<const std::byte> bytes;
    const std::vector<CowCStr>* names = nullptr;  // SASL: the names, then one NUL

    std::size_t size() const noexcept {
        if (names == nullptr) {
            return bytes.size();
        }
        // Starts at 1 for the NUL that closes the list, so an empty list still takes one byte.
        std::size_t size = 1;
        for (const auto& name : *names) {
            size += name.view().size_with_nul();
        }
        return size;
    }
};

// Returns views and a pointer into `authentication`, which must outlive the Payload.
Payload payload_of(const Authentication& authentication) noexcept {
    if (const auto* a = std::get_if<auth::MD5Password>(&authentication)) {
        return {a->salt.view()};
    }
    if (const auto* a = std::get_if<auth::GSSContinue>(&authentication)) {
        return {a->data.view()};
    }
    if (const auto* a = std::get_if<auth::SASLContinue>(&authentication)) {
        return {a->data.view()};
    }
    if (const auto* a = std::get_if<auth::SASLFinal>(&authentication)) {
        return {a->additional_data.view()};
    }
    if (const auto* a = std::get_if<auth::SASL>(&authentication)) {
        return {{}, &a->names};
    }
    // The other kinds consist of the code alone and get an empty payload.
    return {};
}

// One part of a message body: a C string or a big-endian integer.
struct Part {
    enum class Kind { Text, Int16, Int32, Byte } kind;
    std::string_view text;
    std::int32_t number = 0;

    static Part c_string(std::string_view text) noexcept { return {Kind::Text, text}; }
    static Part int16(std::int32_t number) noexcept { return {Kind::Int16, {}, number}; }
    static Part int32(std::int32_t number) noexcept { return {Kind::Int32, {}, number}; }
    // Going through unsigned char keeps the number between 0 and 255 where char is signed.
    static Part byte(char value) noexcept { return {Kind::Byte, {}, static_cast<unsigned char>(value)}; }

    // Must agree with write() for each kind, because the length field is computed from these sizes
    // before the parts are written.
    std::size_t size() const noexcept {
        switch (kind) {
            case Kind::Text: return c_strings::c_string_len(text);
            case Kind::Int16: return 2;
            case Kind::Int32: return 4;
            case Kind::Byte: return 1;
        }
        return 0;
    }

    errors::Result<void, errors::IoError> write(Cursor& sink) const noexcept {
        switch (kind) {
            case Kind::Text: return c_strings::write_as_c_string(text, sink);
            case Kind::Int16: {
                // Writes the low 16 bits, high byte first: 300 becomes 1 and 44. Keeping the
                // number in 32 bits lets an unsigned count up to 65535 pass through, which a
                // signed 16-bit value could not hold.
                auto done = sink.write_u8(static_cast<std::uint8_t>((number >> 8) & 0xFF));
                return done ? sink.write_u8(static_cast<std::uint8_t>(number & 0xFF)) : done;
            }
            case Kind::Int32: return sink.write_i32_be(number);
            case Kind::Byte: return sink.write_u8(static_cast<std::uint8_t>(number));
        }
        return {};
    }
};

// A typed message made of parts: the type byte, the length, the parts.
Written write_typed_message(char type, std::initializer_list<Part> parts, Cursor& sink) noexcept {
    // Counts the length field itself, so a message without parts has length 4 and takes 5 bytes.
    std::size_t length = 4;
    for (const Part& part : parts) {
        length += part.size();
    }
    if (length > max_length) {
        return std::unexpected(too_long_payload());
    }
    auto done = write_frame_start(sink, type, length);
    // Testing `done` in the loop condition stops at the first part that fails; parts written
    // before it stay in the sink.
    for (auto part = parts.begin(); done && part != parts.end(); ++part) {
        done = part->write(sink);
    }
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return length + 1;
}

}  // namespace

Written write_parse(std::string_view statement, std::string_view query, std::span<const std::int32_t> parameter_types,
                    Cursor& sink) noexcept {
    // More than 65535 types cannot be counted in the 16-bit field.
    if (parameter_types.size() > 0xFFFF) {
        return std::unexpected(too_long_payload());
    }
    const std::size_t types_size = 4 * parameter_types.size();
    // The 2 is the count of types, followed by four bytes for each. Statement "s", query "SELECT
    // 1" and one type give 4 + 2 + 9 + 2 + 4 = 21.
    const std::size_t length = 4 + c_strings::c_string_len(statement) + c_strings::c_string_len(query) + 2 + types_size;
    if (length > max_length) {
        return std::unexpected(too_long_payload());
    }
    auto done = write_frame_start(sink, 'P', length);
    if (done) done = c_strings::write_as_c_string(statement, sink);
    if (done) done = c_strings::write_as_c_string(query, sink);
    // The count is written as an unsigned 16-bit value, which the limit of 0xFFFF above makes
    // possible.
    if (done) done = Part::int16(static_cast<std::int32_t>(parameter_types.size())).write(sink);
    for (auto type = parameter_types.begin(); done && type != parameter_types.end(); ++type) {
        done = sink.write_i32_be(*type);
    }
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return length + 1;
}

Written write_bind(std::string_view portal, std::string_view statement, Cursor& sink) noexcept {
    // No parameter formats, no parameters, no result formats (all text).
    return write_typed_message(
        'B', {Part::c_string(portal), Part::c_string(statement), Part::int16(0), Part::int16(0), Part::int16(0)}, sink);
}

Written write_describe(DescribeTarget target, std::string_view name, Cursor& sink) noexcept {
    // The enumerator's value is itself the byte sent, so changing the values of DescribeTarget
    // changes the message.
    return write_typed_message('D', {Part::byte(static_cast<char>(target)), Part::c_string(name)}, sink);
}

Written write_execute(std::string_view portal, std::int32_t max_rows, Cursor& sink) noexcept {
    return write_typed_message('E', {Part::c_string(portal), Part::int32(max_rows)}, sink);
}

Written write_close(DescribeTarget target, std::string_view name, Cursor& sink) noexcept {
    return write_typed_message('C', {Part::byte(static_cast<char>(target)), Part::c_string(name)}, sink);
}

Written write_sync(Cursor& sink) noexcept { return write_typed_message('S', {}, sink); }

Written write_terminate(Cursor& sink) noexcept { return write_typed_message('X', {}, sink); }

Written write_backend_key_data(std::int32_t process_id, std::int32_t secret_key, Cursor& sink) noexcept {
    // The size is fixed: 4 bytes for the length field and 4 for each number, so no limit check is
    // needed. With the type byte that makes the 13 returned below.
    auto done = write_frame_start(sink, 'K', 12);
    if (done) {
        done = sink.write_i32_be(process_id);
    }
    if (done) {
        done = sink.write_i32_be(secret_key);
    }
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return 13;
}

// Writes from the start of `region` rather than at the position of an existing cursor.
Written write_query_message(std::span<std::byte> region, std::string_view query) noexcept {
    const std::size_t text_length = c_strings::c_string_len(query);
    // Compares without adding 4 first. The longest text allowed, terminator included, is
    // 2147483643 bytes, which with the 4 of the length field gives exactly 2147483647.
    if (text_length >= max_length - 3) {
        return std::unexpected(errors::IoError::custom(errors::IoError::Kind::InvalidInput,
                                                       fmt::format("Can't represent {} + 4 as i32", text_length)));
    }
    Cursor sink(region);
    auto done = write_frame_start(sink, 'Q', text_length + 4);
    if (done) {
        done = c_strings::write_as_c_string(query, sink);
    }
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    // The text plus 4 bytes of length and 1 of type.
    return text_length + 5;
}

Written write_parameter_status(std::string_view name, std::string_view value, Cursor& sink) noexcept {
    return write_parameter_status_with(
        name, c_strings::c_string_len(value), [&] { return c_strings::write_as_c_string(value, sink); }, sink);
}

Written write_parameter_status(std::string_view name, c_strings::CStr value, Cursor& sink) noexcept {
    // The value already carries its terminator, so its bytes are copied as they are and none is
    // added.
    return write_parameter_status_with(
        name, value.size_with_nul(), [&] { return sink.write(value.bytes_with_nul()); }, sink);
}

Written write_negotiate_protocol_version(std::int32_t newest_version, std::span<const std::string> unrecognised,
                                         Cursor& sink) noexcept {
    // Covers the length field, the version and the count of names, 4 bytes each.
    std::size_t length = 12;
    for (const std::string& name : unrecognised) {
        length += c_strings::c_string_len(name);
    }
    if (length > max_length || unrecognised.size() > max_length) {
        return std::unexpected(too_long_payload());
    }
    auto done = write_frame_start(sink, 'v', length);
    if (done) {
        done = sink.write_i32_be(newest_version);
    }
    if (done) {
        done = sink.write_i32_be(static_cast<std::int32_t>(unrecognised.size()));
    }
    for (const std::string& name : unrecognised) {
        if (done) {
            done = c_strings::write_as_c_string(name, sink);
        }
    }
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return length + 1;
}

Written write_authentication(const Authentication& authentication, Cursor& sink) noexcept {
    const Payload payload = payload_of(authentication);
    // The 8 is the length field and the authentication code. An MD5 request with its four-byte
    // salt thus has length 12 and takes 13 bytes.
    const std::size_t length = 8 + payload.size();
    if (length > max_length) {
        return std::unexpected(too_long_payload());
    }
    auto done = write_frame_start(sink, 'R', length);
    if (done) {
        done = sink.write_i32_be(authentication_code(authentication));
    }
    // A null `names` marks a plain byte payload, which may be empty; otherwise the payload is the
    // SASL list, even when it has no names.
    if (done && payload.names == nullptr) {
        done = sink.write(payload.bytes);
    }
    if (done && payload.names != nullptr) {
        for (const auto& name : *payload.names) {
            done = sink.write(name.view().bytes_with_nul());
            if (!done) {
                break;
            }
        }
        if (done) {
            // An empty name ends the list, which is where parse_authentication stops reading.
            done = sink.write_u8(0);
        }
    }
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return length + 1;
}

Written write_authentication(const Authentication& authentication, std::span<std::byte> region) noexcept {
    Cursor sink(region);
    return write_authentication(authentication, sink);
}

// Begins a startup message in `buffer`. Call add_parameter for each pair and then
// finish_startup_message once; until then the length field is not filled in.
errors::Result<StartupMessageBuilder, errors::IoError> StartupMessageBuilder::start(
    std::span<std::byte> buffer) noexcept {
    if (buffer.size() < 8) {
        return std::unexpected(errors::IoError::custom(errors::IoError::Kind::InvalidData,
                                                       fmt::format("Buffer is too short: {} < 8", buffer.size())));
    }
    // The version goes at offset 4, leaving the first four bytes for the length. The result can be
    // dropped because the buffer is known to hold 8 bytes.
    Cursor version(buffer, 4);
    (void)version.write_i32_be(protocol_version_3);
    return StartupMessageBuilder(buffer);
}

errors::Result<void, errors::IoError> StartupMessageBuilder::add_parameter(std::string_view name,
                                                                           c_strings::CStr value) noexcept {
    auto done = c_strings::write_as_c_string(name, free_);
    if (done) {
        done = free_.write(value.bytes_with_nul());
    }
    if (!done) {
        return done;
    }
    // Grows only after both strings are written, so it counts complete pairs.
    length_ += c_strings::c_string_len(name) + value.size_with_nul();
    return {};
}

errors::Result<void, errors::IoError> StartupMessageBuilder::add_parameter(c_strings::CStr name,
                                                                           c_strings::CStr value) noexcept {
    auto done = free_.write(name.bytes_with_nul());
    if (done) {
        done = free_.write(value.bytes_with_nul());
    }
    if (!done) {
        return done;
    }
    length_ += name.size_with_nul() + value.size_with_nul();
    return {};
}

errors::Result<std::size_t, errors::IoError> StartupMessageBuilder::finish_startup_message() noexcept {
    // This zero byte stands as an empty name, which StartupParameters::next takes as the end of
    // the list.
    if (auto done = free_.write_u8(0); !done) {
        return std::unexpected(std::move(done.error()));
    }
    length_ += 1;
    if (length_ > max_length) {
        return std::unexpected(errors::IoError::custom(errors::IoError::Kind::InvalidData, "Too many parameters"));
    }
    // A fresh cursor goes back to the start of the buffer to fill in the length, with the final
    // zero byte now counted.
    Cursor head(buffer_);
    (void)head.write_i32_be(static_cast<std::int32_t>(length_));
    // No 1 is added here, as a startup message has no type byte and its length covers the whole
    // message.
    return length_;
}

}  // namespace protocol
