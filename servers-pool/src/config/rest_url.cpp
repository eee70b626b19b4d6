// REST API base URLs: parsing and normalising with Boost.URL, and resolving references against them.
#include "servers_pool/config/rest_url.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include <boost/url/parse.hpp>

#include <fmt/format.h>

namespace servers_pool::config {

namespace {

// The port is kept as text because it is compared with the port text of a parsed URL.
struct WebScheme {
    std::string_view name;
    std::string_view default_port;
};

// The schemes that always have a host and a path, with their default ports.
constexpr std::array<WebScheme, 5> web_schemes{{
    {"http", "80"},
    {"https", "443"},
    {"ws", "80"},
    {"wss", "443"},
    {"ftp", "21"},
}};

// The comparison is exact, so the scheme must already be in lower case, as leading_scheme returns
// it.
std::optional<WebScheme> web_scheme(std::string_view scheme) {
    for (const WebScheme& web : web_schemes) {
        if (web.name == scheme) {
            return web;
        }
    }
    return std::nullopt;
}

// The scheme in lower case, or nothing when the text does not start with one.
std::optional<std::string> leading_scheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    std::string scheme;
    for (const char c : text.substr(0, colon)) {
        // A character such as a slash before the first colon means there is no scheme, so "a/b:80"
        // is refused. "db:8008" passes, with "db" taken as the scheme.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

// The whole text must be consumed, and an empty text fails because from_chars finds no digits.
bool valid_port(std::string_view port) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    return error == std::errc() && end == port.data() + port.size() && value <= 65535;
}

// Whether the parsed authority is all that the text holds between "//" and
// the path: the parser stops a port at its first non-digit ("h:80x" reads as
// h:80) instead of refusing it.
bool authority_as_written(boost::urls::url_view url) {
    if (!url.has_authority()) {
        return true;
    }
    const std::string_view text = url.buffer();
    // A URL with an authority contains "//" in front of it, so the search succeeds and the sum
    // cannot wrap.
    const std::size_t start = text.find("//") + 2;
    const std::size_t end = text.find_first_of("/?#", start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) ==
           std::string_view(url.encoded_authority());
}

errors::TextError failure(std::string text) { return errors::TextError(std::move(text)); }

}  // namespace

errors::Result<RestUrl, errors::TextError> RestUrl::parse(std::string_view text) {
    const auto scheme = leading_scheme(text);
    if (!scheme) {
        return std::unexpected(failure("relative URL without a base"));
    }
    const auto web = web_scheme(*scheme);
    // Lowering keeps the length of the scheme, so its size also fits the original text; the one
    // added skips the colon.
    std::string_view rest = text.substr(scheme->size() + 1);
    std::string written = *scheme + ":";
    if (web && !rest.starts_with("//")) {
        // "http:h" and "http:/h" name the host h.
        while (rest.starts_with('/')) {
            rest.remove_prefix(1);
        }
        written += "//";
    }
    written += rest;

    auto parsed = boost::urls::parse_uri(written);
    if (!parsed) {
        return std::unexpected(failure(fmt::format("invalid URL syntax ({})", parsed.error().message())));
    }
    // This has to come before normalize(), while the authority still reads as it was written.
    if (!authority_as_written(*parsed)) {
        return std::unexpected(failure("invalid port number"));
    }
    RestUrl url;
    // The owning URL copies the characters, which is needed because the parsed view points into
    // the local string.
    url.url_ = *parsed;
    url.url_.normalize();
    if (url.url_.has_port()) {
        const std::string_view port = url.url_.port();
        if (!port.empty() && !valid_port(port)) {
            return std::unexpected(failure("invalid port number"));
        }
        if (port.empty() || (web && port == web->default_port)) {
            url.url_.remove_port();
        }
    }
    if (web) {
        if (url.url_.encoded_host().empty()) {
            return std::unexpected(failure("empty host"));
        }
        if (url.url_.encoded_path().empty()) {
            url.url_.set_path_absolute(true);
        }
    }
    // Taken last, so that the stored text includes the changes to port and path.
    url.text_ = std::string(url.url_.buffer());
    return url;
}

errors::Result<boost::urls::url, errors::TextError> RestUrl::join(std::string_view relative) const {
    if (!url_.has_authority() && !url_.encoded_path().starts_with('/')) {
        return std::unexpected(failure("relative URL with a cannot-be-a-base base"));
    }
    auto reference = boost::urls::parse_relative_ref(relative);
    if (!reference) {
        return std::unexpected(failure(fmt::format("invalid URL syntax ({})", reference.error().message())));
    }
    boost::urls::url joined;
    if (auto resolved = boost::urls::resolve(url_, *reference, joined); !resolved) {
        return std::unexpected(failure(fmt::format("invalid URL syntax ({})", resolved.error().message())));
    }
    return joined;
}

}  // namespace servers_pool::config
