#include "servers_pool/config/rest_url.hpp"

#include <cctype>

namespace servers_pool::config {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::optional<std::string_view> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return "80";
    }
    if (scheme == "https" || scheme == "wss") {
        return "443";
    }
    if (scheme == "ftp") {
        return "21";
    }
    return std::nullopt;
}

}  // namespace

errors::Result<RestUrl, errors::TextError> RestUrl::parse(std::string_view text) {
    const auto fail = [](const char* why) { return std::unexpected(errors::TextError(why)); };
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return fail("relative URL without a base");
    }
    for (const char c : text.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return fail("relative URL without a base");
        }
    }
    RestUrl url;
    const std::string scheme = lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    const auto port_default = default_port(scheme);
    const bool web = port_default.has_value();
    if (!web && !rest.starts_with('/')) {
        url.text_ = scheme + ":" + std::string(rest);
        url.path_start_ = url.text_.size();
        url.cannot_be_a_base_ = true;
        return url;
    }
    std::string out = scheme + ":";
    if (rest.starts_with("//") || web) {
        while (rest.starts_with('/')) {
            rest.remove_prefix(1);
        }
        const std::size_t authority_end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, authority_end);
        rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
        std::string userinfo;
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            userinfo = std::string(authority.substr(0, at + 1));
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        std::string_view port;
        const std::size_t bracket = authority.rfind(']');
        const std::size_t port_colon = authority.rfind(':');
        if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
            host = authority.substr(0, port_colon);
            port = authority.substr(port_colon + 1);
            unsigned value = 0;
            for (const char c : port) {
                if (!std::isdigit(static_cast<unsigned char>(c))) {
                    return fail("invalid port number");
                }
                value = value * 10 + static_cast<unsigned>(c - '0');
                if (value > 65535) {
                    return fail("invalid port number");
                }
            }
        }
        if (host.empty() && web) {
            return fail("empty host");
        }
        out += "//" + userinfo + lower(host);
        if (!port.empty() && port != port_default) {
            out += ":" + std::string(port);
        }
    }
    url.path_start_ = out.size();
    if (web && !rest.starts_with('/')) {
        out += '/';
    }
    out += rest;
    url.text_ = std::move(out);
    return url;
}

std::optional<std::string> RestUrl::join(std::string_view relative) const {
    if (cannot_be_a_base_) {
        return std::nullopt;
    }
    std::string_view path = std::string_view(text_).substr(path_start_);
    path = path.substr(0, path.find_first_of("?#"));
    const std::size_t slash = path.rfind('/');
    std::string joined = text_.substr(0, path_start_);
    joined += slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash + 1));
    joined += relative;
    return joined;
}

}  // namespace servers_pool::config
