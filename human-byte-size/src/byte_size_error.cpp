/*
 * Builds each kind of byte-size error with only the details that kind carries, and words the
 * messages shown for them.
 */
#include "human_byte_size/byte_size_error.hpp"

#include <fmt/format.h>

namespace human_byte_size {

ByteSizeError ByteSizeError::initial(std::size_t position) { return ByteSizeError(Kind::Initial, position, {}, {}); }

// The position stays 0 here and in the two factories below; it is an offset only for `Initial`.
ByteSizeError ByteSizeError::amount(std::string number) {
    return ByteSizeError(Kind::Amount, 0, std::move(number), {});
}

ByteSizeError ByteSizeError::unknown_unit(std::string unit) {
    return ByteSizeError(Kind::UnknownUnit, 0, {}, std::move(unit));
}

ByteSizeError ByteSizeError::too_large(std::string number, std::string unit) {
    return ByteSizeError(Kind::TooLarge, 0, std::move(number), std::move(unit));
}

std::string ByteSizeError::message() const {
    switch (kind_) {
        case Kind::Initial: return "Initial parsing error.";
        case Kind::Amount: return "Amount parsing error.";
        case Kind::UnknownUnit: return "Unknown unit.";
        case Kind::TooLarge: return "Result is too large.";
    }
    // Reached only by a value outside the enumerators, so that every path returns a text.
    return "Initial parsing error.";
}

std::string ByteAmountError::message() const {
    return fmt::format("Can't parse \"{}\" as bytes amount: {}", text_, reason_.message());
}

}  // namespace human_byte_size
