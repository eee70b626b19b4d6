#pragma once
// PostgreSQL protocol messages as raw bytes, built here independently of the
// protocol package so that tests of that package check it against a second
// implementation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

// A big-endian 32-bit and 16-bit integer.
std::string int32_bytes(std::int32_t value);
std::string int16_bytes(std::int16_t value);

namespace backend {

// <type> <int32 length of body + 4> <body>
std::string message(char type, std::string_view body);

std::string authentication_ok();
std::string authentication_cleartext_password();
std::string authentication_md5_password(std::string_view salt);  // 4 bytes
std::string authentication_sasl(const std::vector<std::string>& mechanisms);
std::string authentication_sasl_continue(std::string_view data);
std::string authentication_sasl_final(std::string_view data);
std::string parameter_status(std::string_view name, std::string_view value);
std::string backend_key_data(std::int32_t process_id, std::int32_t secret_key);
std::string ready_for_query(char status = 'I');  // 'I', 'T' or 'E'
// The newest protocol version the server speaks (a whole code: 196608 for
// 3.0) and the protocol options it did not recognise.
std::string negotiate_protocol_version(std::int32_t newest_version, const std::vector<std::string>& options);

// One field of an ErrorResponse or NoticeResponse: its code ('S', 'V', 'C',
// 'M', ...) and value, written as a C string.
struct Field {
    char code;
    std::string value;
};
std::string error_response(const std::vector<Field>& fields);
// Fields S and V (severity), C (SQLSTATE) and M (message).
std::string error_response(std::string_view severity, std::string_view sqlstate, std::string_view message);
std::string notice_response(const std::vector<Field>& fields);

std::string command_complete(std::string_view tag);
std::string empty_query_response();
// Columns of type `type_oid` (25 text, 16 bool), text format.
std::string row_description(const std::vector<std::string>& names, std::int32_t type_oid = 25);
// A value per column; nullopt is NULL.
std::string data_row(const std::vector<std::optional<std::string>>& values);

// The single-byte answers to an SSLRequest.
// Replies of the extended query protocol.
std::string parse_complete();
std::string bind_complete();
std::string close_complete();
std::string no_data();
std::string parameter_description(const std::vector<std::int32_t>& type_oids);

std::string ssl_accepted();  // "S"
std::string ssl_refused();   // "N"

}  // namespace backend

namespace frontend {

// <int32 length of body + 4> <body>: the messages that have no type byte.
std::string untyped_message(std::string_view body);
std::string message(char type, std::string_view body);

std::string ssl_request();  // 00 00 00 08 04 d2 16 2f
std::string cancel_request(std::int32_t process_id, std::int32_t secret_key);
// Protocol 3.0 with these parameters (user, database, ...).
std::string startup_message(const std::vector<std::pair<std::string, std::string>>& parameters);
// The same with another protocol code (major version << 16 | minor version).
std::string startup_message(std::int32_t protocol, const std::vector<std::pair<std::string, std::string>>& parameters);
std::string password_message(std::string_view password);
std::string sasl_initial_response(std::string_view mechanism, std::string_view data);
std::string sasl_response(std::string_view data);
std::string query(std::string_view sql);
std::string terminate();
// The extended query protocol: `target` 'S' (statement) or 'P' (portal).
std::string parse(std::string_view statement, std::string_view sql);    // no parameter types
std::string bind(std::string_view portal, std::string_view statement);  // no parameters, text results
std::string describe(char target, std::string_view name);
std::string execute(std::string_view portal, std::int32_t max_rows = 0);
std::string close(char target, std::string_view name);
std::string sync();

}  // namespace frontend

}  // namespace testkit
