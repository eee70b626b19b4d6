/*
 * Checks the exact bytes produced when an error record is serialized as a PostgreSQL ErrorResponse
 * message: tag E, a big-endian length, NUL-terminated fields and a closing NUL. Records are either
 * built directly or parsed from a message body, then written to a plain buffer or through a cursor
 * that tracks the position. The last test covers a buffer that is too small.
 */
#include "postgre_sql_errors/write.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "postgre_sql_errors/parse.hpp"

namespace {

using namespace std::string_literals;

std::span<const std::byte> bytes(std::string_view text) {
    return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Copies by length, so embedded NULs take part in the comparisons.
std::string as_string(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(WriteErrorResponse, InvalidPasswordErrorIsExactly38Bytes) {
    std::vector<std::byte> buffer(64);
    const auto written = postgre_sql_errors::write_error_response(postgre_sql_errors::invalid_password_error(), buffer);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, 38U);
    // The length 0x25 is 37: 4 for itself, 7 for S, 7 for C, 18 for M and 1 for the closing NUL.
    // The tag is not counted, hence 38 in total.
    EXPECT_EQ(as_string(std::span(buffer).first(38)), "E\0\0\0\x25SFATAL\0C28P01\0MInvalid password\0\0"s);
}

struct RoundTrip {
    std::string name;
    std::string body;     // what the server sent
    std::string message;  // what is written back
};

class WrittenBack : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WrittenBack, ParsedRecordIsWrittenAsExpected) {
    const auto& c = GetParam();
    const auto parsed = postgre_sql_errors::parse_error_response(bytes(c.body));
    ASSERT_TRUE(parsed.has_value());
    // The nonzero filler keeps an unwritten byte from passing as a NUL. The cursor starts at 3 to
    // show that writing begins at its position.
    std::vector<std::byte> buffer(c.message.size() + 8, std::byte{0x55});
    c_strings::Cursor cursor(buffer, 3);
    const auto view_written = postgre_sql_errors::write_error_response(*parsed, cursor);
    ASSERT_TRUE(view_written.has_value());
    EXPECT_EQ(*view_written, c.message.size());
    EXPECT_EQ(cursor.position(), 3 + c.message.size());
    EXPECT_EQ(as_string(std::span(buffer).subspan(3, c.message.size())), c.message);

    // Sized exactly, so the cloned record has to fit without spare room.
    std::vector<std::byte> again(c.message.size());
    ASSERT_TRUE(postgre_sql_errors::write_error_response(postgre_sql_errors::clone_postgre_error(*parsed), again));
    EXPECT_EQ(as_string(again), c.message);
}

// The names become part of the test names, so they must be unique and alphanumeric. NoMessage
// shows that a missing M field is written with a default text.
INSTANTIATE_TEST_SUITE_P(Records, WrittenBack,
                         ::testing::Values(RoundTrip{"NoMessage", "SERROR\0C28P01\0\0"s,
                                                     "E\0\0\0\x1FSERROR\0C28P01\0MNo message\0\0"s},
                                           RoundTrip{"CustomKeepsItsId", "SERROR\0C28P01\0Mm\0Xabc\0\0"s,
                                                     "E\0\0\0\x1BSERROR\0C28P01\0Mm\0Xabc\0\0"s},
                                           // S becomes the record's severity, V in the other fields stays V.
                                           RoundTrip{"FieldsInOrder", "VPANIC\0C58000\0Mx\0Dd\0Hh\0\0"s,
                                                     "E\0\0\0\x1CSPANIC\0C58000\0Mx\0Dd\0Hh\0\0"s}),
                         [](const auto& info) { return info.param.name; });

TEST(WriteErrorResponse, SeverityAndCodeFieldsAmongTheOthersAreWrittenAsTexts) {
    auto record = postgre_sql_errors::invalid_password_error();
    postgre_sql_errors::push_error_field(
        record, postgre_sql_errors::ErrorField::severity(postgre_sql_errors::ErrorSeverity::ERROR));
    postgre_sql_errors::push_error_field(
        record, postgre_sql_errors::ErrorField::sql_code(postgre_sql_errors::sql_state::SystemError::SystemError));
    // The 38 bytes of the plain record plus 7 for each added field.
    std::vector<std::byte> buffer(52);
    const auto written = postgre_sql_errors::write_error_response(record, buffer);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(as_string(buffer), "E\0\0\0\x33SFATAL\0C28P01\0MInvalid password\0VERROR\0C58000\0\0"s);
}

TEST(WriteErrorResponse, ShortBufferKeepsWhatFitsAndFails) {
    std::vector<std::byte> buffer(10);
    c_strings::Cursor cursor(buffer);
    const auto written = postgre_sql_errors::write_error_response(postgre_sql_errors::invalid_password_error(), cursor);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), errors::IoError::Kind::WriteZero);
    EXPECT_EQ(written.error().message(), "failed to write whole buffer");
    EXPECT_EQ(cursor.position(), 10U);
    // The header already states the full length of 37 although only five bytes of the fields fit.
    EXPECT_EQ(as_string(buffer), "E\0\0\0\x25SFATA"s);
}

}  // namespace
