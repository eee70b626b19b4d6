/*
 * Checks known errno numbers against their name and description, and an unassigned one against the
 * fallback, which has no name.
 */
#include "errors/os_code.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(OsCode, ShowsTheSymbolicNameAndTheDescription) {
    EXPECT_EQ(errors::OsCode(ECONNREFUSED).message(), "ECONNREFUSED: Connection refused");
    EXPECT_EQ(errors::OsCode(ENOENT).message(), "ENOENT: No such file or directory");
    EXPECT_EQ(errors::OsCode(99999).message(), "Unknown error 99999");
}

}  // namespace
