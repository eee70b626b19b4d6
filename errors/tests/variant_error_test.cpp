/*
 * Exercises VariantError through a sample error with four alternatives, one for each case of
 * finding a cause: no `source` member, an error, an optional error, and a `source` that is no
 * error. The tests build alternatives directly, let them convert to the error type, then check the
 * kind, access to the held alternative and the cause.
 */
#include "errors/variant_error.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "errors/io_error.hpp"

namespace {

namespace sample {

struct Plain {};
struct Io {
    errors::IoError source;
};
struct MaybeIo {
    std::optional<errors::IoError> source;
};
// A member that happens to be called `source` but is no error is no cause.
struct Named {
    std::string source;
};

// Must list the alternatives in the same order as the VariantError arguments below, since kind()
// casts the variant's index: MaybeIo, at index 2, becomes Kind::MaybeIo.
enum class Kind { Plain, Io, MaybeIo, Named };

}  // namespace sample

class SampleError final
    : public errors::VariantError<sample::Kind, sample::Plain, sample::Io, sample::MaybeIo, sample::Named> {
public:
    using Plain = sample::Plain;
    using Io = sample::Io;
    using MaybeIo = sample::MaybeIo;
    using Named = sample::Named;
    using VariantError::VariantError;

    std::string message() const override { return "sample"; }
};

errors::Result<int, SampleError> fail_with_io() {
    // std::unexpected here holds a bare Io; returning it converts that into a SampleError inside
    // the Result.
    return std::unexpected(SampleError::Io{errors::IoError::of_kind(errors::IoError::Kind::WriteZero)});
}

TEST(VariantError, KindFollowsTheOrderOfTheAlternatives) {
    EXPECT_EQ(SampleError(SampleError::Plain{}).kind(), SampleError::Kind::Plain);
    EXPECT_EQ(SampleError(SampleError::MaybeIo{}).kind(), SampleError::Kind::MaybeIo);
    EXPECT_EQ(SampleError(SampleError::Named{"x"}).kind(), SampleError::Kind::Named);
}

TEST(VariantError, AnAlternativeConvertsStraightToAResultsError) {
    const auto result = fail_with_io();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SampleError::Kind::Io);
    EXPECT_TRUE(std::holds_alternative<SampleError::Io>(result.error().variant()));
}

TEST(VariantError, GetIfGivesTheHeldAlternativeOnly) {
    const SampleError error = SampleError::Named{"peer"};
    ASSERT_NE(error.get_if<SampleError::Named>(), nullptr);
    EXPECT_EQ(error.get_if<SampleError::Named>()->source, "peer");
    EXPECT_EQ(error.get_if<SampleError::Plain>(), nullptr);
}

TEST(VariantError, SourceIsTheAlternativesErrorMember) {
    const SampleError plain = SampleError::Plain{};
    EXPECT_EQ(plain.source(), nullptr);

    const SampleError io = SampleError::Io{errors::IoError::of_kind(errors::IoError::Kind::WriteZero)};
    ASSERT_NE(io.source(), nullptr);
    // The same address: the cause is not a copy but a member of the error, valid only as long as
    // it.
    EXPECT_EQ(io.source(), &io.get_if<SampleError::Io>()->source);
    EXPECT_EQ(io.source()->message(), "failed to write whole buffer");

    const SampleError named = SampleError::Named{"not an error"};
    EXPECT_EQ(named.source(), nullptr);
}

TEST(VariantError, AnOptionalSourceIsACauseOnlyWhenPresent) {
    // The `source` member exists here but its optional is empty, which must read as no cause.
    const SampleError absent = SampleError::MaybeIo{};
    EXPECT_EQ(absent.source(), nullptr);

    const SampleError present = SampleError::MaybeIo{errors::IoError::of_kind(errors::IoError::Kind::UnexpectedEof)};
    ASSERT_NE(present.source(), nullptr);
    EXPECT_EQ(present.source()->message(), "unexpected end of file");
}

TEST(VariantError, BoxedErrorKeepsTheSourceOfTheHeldAlternative) {
    // Boxing moves the whole error into shared storage, so the cause pointer leads into the box
    // and not into the temporary.
    const errors::BoxedError boxed = SampleError(
        SampleError::Io{errors::IoError::of_kind(errors::IoError::Kind::WriteZero)});
    ASSERT_NE(boxed.source(), nullptr);
    EXPECT_EQ(boxed.source()->message(), "failed to write whole buffer");
}

}  // namespace
