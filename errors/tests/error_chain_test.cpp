/*
 * Pins the exact text of an error chain, from no cause to two, including line breaks and the
 * absence of a trailing newline. A small error class with an optional boxed cause is nested to
 * build the chains, which are read through either chain_text() or the ErrorChain formatter.
 */
#include "errors/error_chain.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "errors/io_error.hpp"

namespace {

// A small error enumeration shaped like the system's own: a fixed text per
// variant and an optional boxed cause.
class SampleError final : public errors::Error {
public:
    // A SampleError or IoError passed as the cause is boxed implicitly, which lets the tests nest
    // constructor calls.
    SampleError(std::string text, std::optional<errors::BoxedError> cause = std::nullopt)
        : text_(std::move(text)), cause_(std::move(cause)) {}
    std::string message() const override { return text_; }
    // Hands out the box, not the error inside; BoxedError forwards message() and source(), so the
    // chain reads the same.
    const errors::Error* source() const noexcept override { return cause_ ? &*cause_ : nullptr; }

private:
    std::string text_;
    std::optional<errors::BoxedError> cause_;
};

TEST(ErrorChain, ErrorWithoutCauseIsItsTextAlone) {
    SampleError error("Field parsing error");
    EXPECT_EQ(fmt::format("{}", errors::ErrorChain{error}), "Field parsing error");
}

TEST(ErrorChain, OneCauseGetsTheCausedByBlock) {
    SampleError error("Field parsing error", SampleError("Unknown SQL code: \"XX999\""));
    EXPECT_EQ(fmt::format("{}", errors::ErrorChain{error}),
              "Field parsing error\nCaused by:\n  -> Unknown SQL code: \"XX999\"");
}

TEST(ErrorChain, TwoCausesAreSeparatedByOneNewlineAndNothingTrails) {
    SampleError error("outer", SampleError("middle", SampleError("inner")));
    EXPECT_EQ(errors::chain_text(error), "outer\nCaused by:\n  -> middle\n  -> inner");
}

// Continuation lines of a cause get no extra indent.
TEST(ErrorChain, MultiLineCauseKeepsItsOwnLineBreaks) {
    SampleError error("Login error", SampleError("ERROR 28P01\n  detail: x"));
    EXPECT_EQ(errors::chain_text(error), "Login error\nCaused by:\n  -> ERROR 28P01\n  detail: x");
}

TEST(ErrorChain, OsErrorIsTheCauseOfAConnectionError) {
    // 111 is the Linux value of ECONNREFUSED.
    SampleError error("Connection establish error", errors::IoError::from_os(ECONNREFUSED));
    EXPECT_EQ(errors::chain_text(error),
              "Connection establish error\nCaused by:\n  -> Connection refused (os error 111)");
}

TEST(ErrorChain, PlainFormatShowsOnlyTheDisplayText) {
    SampleError error("outer", SampleError("inner"));
    EXPECT_EQ(fmt::format("[{}]", error), "[outer]");
}

}  // namespace
