/*
 * Checks which text or kind an IoError ends up with for each way of building one: errno, kind
 * alone, custom text and std::error_code. The expected strings assume Linux errno numbers and the
 * C library's untranslated messages.
 */
#include "errors/io_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

using Kind = errors::IoError::Kind;

TEST(IoError, OsErrorsShowTheirDescriptionAndNumber) {
    const auto error = errors::IoError::from_os(ENOENT);
    EXPECT_EQ(error.kind(), Kind::NotFound);
    EXPECT_EQ(error.os_code(), ENOENT);
    EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
}

TEST(IoError, KindOnlyErrorsShowTheKindText) {
    EXPECT_EQ(errors::IoError::of_kind(Kind::WriteZero).message(), "failed to write whole buffer");
    EXPECT_EQ(errors::IoError::of_kind(Kind::UnexpectedEof).message(), "unexpected end of file");
}

TEST(IoError, CustomTextWins) {
    const auto error = errors::IoError::custom(Kind::InvalidData, "stream did not contain valid UTF-8");
    EXPECT_EQ(error.kind(), Kind::InvalidData);
    EXPECT_EQ(error.message(), "stream did not contain valid UTF-8");
}

TEST(IoError, SystemErrorCodesMapToOsErrors) {
    // make_error_code yields the generic category, whose value is an errno, so the OS number
    // survives.
    const auto error = errors::IoError::from_error_code(std::make_error_code(std::errc::connection_refused));
    EXPECT_EQ(error.kind(), Kind::ConnectionRefused);
    EXPECT_EQ(error.os_code(), ECONNREFUSED);
}

}  // namespace
