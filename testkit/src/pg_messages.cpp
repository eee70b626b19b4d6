#include "testkit/pg_messages.hpp"

namespace testkit {

namespace {

std::string c_string(std::string_view text) {
    std::string out(text);
    out.push_back('\0');
    return out;
}

std::string authentication(std::int32_t code, std::string_view rest = {}) {
    return backend::message('R', int32_bytes(code) + std::string(rest));
}

std::string fields_body(const std::vector<backend::Field>& fields) {
    std::string body;
    for (const backend::Field& field : fields) {
        body.push_back(field.code);
        body += c_string(field.value);
    }
    body.push_back('\0');
    return body;
}

}  // namespace

std::string int32_bytes(std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string int16_bytes(std::int16_t value) {
    const auto v = static_cast<std::uint16_t>(value);
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

namespace backend {

std::string message(char type, std::string_view body) {
    std::string out(1, type);
    out += int32_bytes(static_cast<std::int32_t>(body.size() + 4));
    out += body;
    return out;
}

std::string authentication_ok() { return authentication(0); }
std::string authentication_cleartext_password() { return authentication(3); }
std::string authentication_md5_password(std::string_view salt) { return authentication(5, salt); }

std::string negotiate_protocol_version(std::int32_t newest_version, const std::vector<std::string>& options) {
    std::string body = int32_bytes(newest_version) + int32_bytes(static_cast<std::int32_t>(options.size()));
    for (const std::string& option : options) {
        body += c_string(option);
    }
    return message('v', body);
}

std::string authentication_sasl(const std::vector<std::string>& mechanisms) {
    std::string names;
    for (const std::string& mechanism : mechanisms) {
        names += c_string(mechanism);
    }
    names.push_back('\0');
    return authentication(10, names);
}

std::string authentication_sasl_continue(std::string_view data) { return authentication(11, data); }
std::string authentication_sasl_final(std::string_view data) { return authentication(12, data); }

std::string parse_complete() { return message('1', {}); }
std::string bind_complete() { return message('2', {}); }
std::string close_complete() { return message('3', {}); }
std::string no_data() { return message('n', {}); }
std::string parameter_description(const std::vector<std::int32_t>& type_oids) {
    std::string body = int16_bytes(static_cast<std::int16_t>(type_oids.size()));
    for (const std::int32_t oid : type_oids) {
        body += int32_bytes(oid);
    }
    return message('t', body);
}

std::string parameter_status(std::string_view name, std::string_view value) {
    return message('S', c_string(name) + c_string(value));
}

std::string backend_key_data(std::int32_t process_id, std::int32_t secret_key) {
    return message('K', int32_bytes(process_id) + int32_bytes(secret_key));
}

std::string ready_for_query(char status) { return message('Z', std::string(1, status)); }

std::string error_response(const std::vector<Field>& fields) { return message('E', fields_body(fields)); }

std::string error_response(std::string_view severity, std::string_view sqlstate, std::string_view text) {
    return error_response({{'S', std::string(severity)},
                           {'V', std::string(severity)},
                           {'C', std::string(sqlstate)},
                           {'M', std::string(text)}});
}

std::string notice_response(const std::vector<Field>& fields) { return message('N', fields_body(fields)); }

std::string command_complete(std::string_view tag) { return message('C', c_string(tag)); }
std::string empty_query_response() { return message('I', {}); }

std::string row_description(const std::vector<std::string>& names, std::int32_t type_oid) {
    std::string body = int16_bytes(static_cast<std::int16_t>(names.size()));
    for (const std::string& name : names) {
        body += c_string(name);
        body += int32_bytes(0);         // table oid
        body += int16_bytes(0);         // column number
        body += int32_bytes(type_oid);  // type oid
        body += int16_bytes(-1);        // type size
        body += int32_bytes(-1);        // type modifier
        body += int16_bytes(0);         // text format
    }
    return message('T', body);
}

std::string data_row(const std::vector<std::optional<std::string>>& values) {
    std::string body = int16_bytes(static_cast<std::int16_t>(values.size()));
    for (const std::optional<std::string>& value : values) {
        if (value) {
            body += int32_bytes(static_cast<std::int32_t>(value->size()));
            body += *value;
        } else {
            body += int32_bytes(-1);
        }
    }
    return message('D', body);
}

std::string ssl_accepted() { return "S"; }
std::string ssl_refused() { return "N"; }

}  // namespace backend

namespace frontend {

std::string untyped_message(std::string_view body) {
    return int32_bytes(static_cast<std::int32_t>(body.size() + 4)) + std::string(body);
}

std::string message(char type, std::string_view body) { return backend::message(type, body); }

std::string ssl_request() { return untyped_message(int32_bytes(80877103)); }

std::string cancel_request(std::int32_t process_id, std::int32_t secret_key) {
    return untyped_message(int32_bytes(80877102) + int32_bytes(process_id) + int32_bytes(secret_key));
}

std::string startup_message(const std::vector<std::pair<std::string, std::string>>& parameters) {
    return startup_message(196608, parameters);
}

std::string startup_message(std::int32_t protocol, const std::vector<std::pair<std::string, std::string>>& parameters) {
    std::string body = int32_bytes(protocol);
    for (const auto& [name, value] : parameters) {
        body += c_string(name);
        body += c_string(value);
    }
    body.push_back('\0');
    return untyped_message(body);
}

std::string password_message(std::string_view password) { return message('p', c_string(password)); }

std::string sasl_initial_response(std::string_view mechanism, std::string_view data) {
    return message('p', c_string(mechanism) + int32_bytes(static_cast<std::int32_t>(data.size())) + std::string(data));
}

std::string sasl_response(std::string_view data) { return message('p', data); }
std::string query(std::string_view sql) { return message('Q', c_string(sql)); }
std::string terminate() { return message('X', {}); }

std::string parse(std::string_view statement, std::string_view sql) {
    return message('P', c_string(statement) + c_string(sql) + int16_bytes(0));
}
std::string bind(std::string_view portal, std::string_view statement) {
    return message('B', c_string(portal) + c_string(statement) + int16_bytes(0) + int16_bytes(0) + int16_bytes(0));
}
std::string describe(char target, std::string_view name) {
    return message('D', std::string(1, target) + c_string(name));
}
std::string execute(std::string_view portal, std::int32_t max_rows) {
    return message('E', c_string(portal) + int32_bytes(max_rows));
}
std::string close(char target, std::string_view name) { return message('C', std::string(1, target) + c_string(name)); }
std::string sync() { return message('S', {}); }

}  // namespace frontend

}  // namespace testkit
