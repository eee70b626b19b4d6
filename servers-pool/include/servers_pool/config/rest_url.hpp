#pragma once
// An absolute URL, the base of a REST API. Parsing normalises what plain
// comparison needs: lower-case scheme and host, the default port dropped and
// "/" for an empty path of a web URL.

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace servers_pool::config {

class RestUrl {
public:
    // Failures: "relative URL without a base", "empty host", "invalid port number".
    static errors::Result<RestUrl, errors::TextError> parse(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    // `relative` resolved against this URL as a base ("primary" against
    // http://h:8008/ is http://h:8008/primary); none when this URL cannot be a
    // base (mailto:x and the like).
    std::optional<std::string> join(std::string_view relative) const;

    bool operator==(const RestUrl& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::size_t path_start_ = 0;  // where the path begins in `text_`
    bool cannot_be_a_base_ = false;
};

}  // namespace servers_pool::config
