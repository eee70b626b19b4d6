#pragma once
// An absolute URL, the base of a REST API, parsed with Boost.URL. Parsing
// normalises what plain comparison needs: lower-case scheme and host, the
// default port dropped, dot segments removed and "/" for an empty path of a
// web URL ("http:h" also reads as "http://h/", as browsers read it).
//
//   auto base = RestUrl::parse("http://db1:8008/patroni/");
//   auto url = base->join("primary");   // http://db1:8008/patroni/primary

#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "errors/error.hpp"

namespace servers_pool::config {

class RestUrl {
public:
    // Failures: "relative URL without a base", "empty host", "invalid port
    // number", or "invalid URL syntax" with the parser's reason.
    static errors::Result<RestUrl, errors::TextError> parse(std::string_view text);

    // The normalised text.
    const std::string& text() const noexcept { return text_; }
    boost::urls::url_view view() const noexcept { return url_; }

    // `relative` resolved against this URL as a base (URL standard reference
    // resolution: "primary" against http://h:8008/api/ is
    // http://h:8008/api/primary, against http://h:8008/api it is
    // http://h:8008/primary). Fails when this URL cannot be a base: it has
    // no authority and its path does not start with "/" (mailto:x).
    errors::Result<boost::urls::url, errors::TextError> join(std::string_view relative) const;

    bool operator==(const RestUrl& other) const { return text_ == other.text_; }

private:
    boost::urls::url url_;
    std::string text_;
};

}  // namespace servers_pool::config
