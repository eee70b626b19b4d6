/*
 * Tests how text is turned into a Unix socket address and how the address is shown again. Most
 * checks sit in one table whose rows are built by two helpers, one for accepted and one for
 * refused text, and a single parameterised test reads each row accordingly. Separate tests cover
 * the bytes of an abstract name, equality and the text of the error chain.
 */
#include "ipc_spsc/domain_socket_address.hpp"

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "errors/error_chain.hpp"

namespace {

using ipc_spsc::parse_domain_socket_address;

// The optional shown text decides which half of the row counts: if set, the address fields are
// compared, otherwise the error and its cause. An empty cause means the error has none.
struct ParseCase {
    std::string label;
    std::string text;
    // Expected on success:
    std::optional<std::string> shown;
    bool is_abstract = false;
    unsigned length = 0;
    // Expected on failure:
    std::string error;
    std::string cause;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.label; }

ParseCase accepted(std::string label, std::string text, std::string shown, bool is_abstract, unsigned length) {
    return {std::move(label), std::move(text), std::move(shown), is_abstract, length, "", ""};
}

ParseCase refused(std::string label, std::string text, std::string error, std::string cause) {
    return {std::move(label), std::move(text), std::nullopt, false, 0, std::move(error), std::move(cause)};
}

// The length includes the leading slash: path_of(108) is "/" and 107 times "p".
std::string path_of(std::size_t length) {
    std::string path = "/";
    path.resize(length, 'p');
    return path;
}

class ParseDomainSocketAddress : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDomainSocketAddress, GivesTheAddressOrTheError) {
    const ParseCase& c = GetParam();
    const auto parsed = parse_domain_socket_address(c.text);
    if (c.shown) {
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        EXPECT_EQ(parsed->to_string(), *c.shown);
        EXPECT_EQ(parsed->is_abstract(), c.is_abstract);
        EXPECT_EQ(parsed->length(), c.length);
        EXPECT_EQ(parsed->sockaddr().sun_family, AF_UNIX);
        return;
    }
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), c.error);
    // The source may be null, so a missing cause is compared as an empty string.
    const errors::Error* cause = parsed.error().source();
    EXPECT_EQ(cause ? cause->message() : "", c.cause);
}

// Lengths are 2 bytes for the family plus the path, so 2 + 17 for "/run/metrics.sock". An abstract
// name adds a zero byte in place of the "@": 3 + 26. The longest path fills all 108 bytes of
// sun_path, with no room for a closing zero, while an abstract name stops at 107. At 4096 bytes
// the expected error changes from "too long" to "invalid argument". The row with invalid UTF-8
// counts its 11 raw bytes, not the three-byte replacement character that is shown.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDomainSocketAddress,
    ::testing::Values(
        refused("Empty", "", "Unix address can not be empty", ""),
        accepted("Path", "/run/metrics.sock", "/run/metrics.sock", false, 2 + 17),
        accepted("RelativePath", "metrics.sock", "metrics.sock", false, 2 + 12),
        accepted("Abstract", "@/path/to/metrics-collector", "@/path/to/metrics-collector", true, 3 + 26),
        accepted("AbstractEmptyName", "@", "@", true, 3),
        accepted("AbstractLongest", "@" + std::string(107, 'a'), "@" + std::string(107, 'a'), true, 3 + 107),
        refused("AbstractTooLong", "@" + std::string(108, 'a'), "Low-level address parsing error",
                "File name too long (os error 36)"),
        accepted("PathLongest", path_of(108), path_of(108), false, 2 + 108),
        refused("PathTooLong", path_of(109), "Low-level address parsing error", "File name too long (os error 36)"),
        refused("PathZeroByte", std::string("/run/a\0b", 8), "Low-level address parsing error",
                "Invalid argument (os error 22)"),
        refused("PathOfPathMax", path_of(4096), "Low-level address parsing error", "Invalid argument (os error 22)"),
        accepted("InvalidUtf8ShownReplaced", "/run/\xff.sock", "/run/\xEF\xBF\xBD.sock", false, 2 + 11)),
    [](const auto& info) { return info.param.label; });

// The "@" is only notation: in the address a zero byte takes its place, and name() leaves both
// out. memcmp is used because sun_path starts with that zero and would read as an empty C string.
TEST(DomainSocketAddress, AbstractNameFollowsAZeroByte) {
    const auto parsed = parse_domain_socket_address("@collector");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->sockaddr().sun_path[0], '\0');
    EXPECT_EQ(std::memcmp(parsed->sockaddr().sun_path + 1, "collector", 9), 0);
    EXPECT_EQ(parsed->name(), "collector");
    EXPECT_EQ(fmt::format("{}", *parsed), "@collector");
}

// Guards against comparing just the name, which would make the two kinds equal.
TEST(DomainSocketAddress, PathAndAbstractNameOfTheSameTextDiffer) {
    EXPECT_EQ(*parse_domain_socket_address("/a"), *parse_domain_socket_address("/a"));
    EXPECT_FALSE(*parse_domain_socket_address("@/a") == *parse_domain_socket_address("/a"));
}

// A path of 200 bytes is over the 108 limit and carries a system cause. Empty text is refused
// without one, so its chain is a single line.
TEST(DomainSocketAddress, ErrorChainShowsThePlatformCause) {
    const auto parsed = parse_domain_socket_address(path_of(200));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(errors::chain_text(parsed.error()),
              "Low-level address parsing error\nCaused by:\n  -> File name too long (os error 36)");
    EXPECT_EQ(errors::chain_text(parse_domain_socket_address("").error()), "Unix address can not be empty");
}

}  // namespace
