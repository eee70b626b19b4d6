#pragma once
// Why a byte-size text could not be turned into a number of bytes.

#include <cstddef>
#include <string>
#include <utility>

#include "errors/error.hpp"

namespace human_byte_size {

class ByteSizeError final : public errors::Error {
public:
    enum class Kind {
        Initial,      // the text does not follow the grammar
        Amount,       // the number matched but is no decimal number (blanks inside it)
        UnknownUnit,  // a unit outside the table
        TooLarge,     // the amount does not fit in 64 bits
    };

    // `position` is the byte offset in the given text where matching failed.
    static ByteSizeError initial(std::size_t position);
    static ByteSizeError amount(std::string number);
    static ByteSizeError unknown_unit(std::string unit);
    static ByteSizeError too_large(std::string number, std::string unit);

    Kind kind() const noexcept { return kind_; }
    std::size_t position() const noexcept { return position_; }
    // The matched number and unit texts, where the kind carries them (else empty).
    const std::string& number() const noexcept { return number_; }
    const std::string& unit() const noexcept { return unit_; }

    std::string message() const override;

private:
    ByteSizeError(Kind kind, std::size_t position, std::string number, std::string unit)
        : kind_(kind), position_(position), number_(std::move(number)), unit_(std::move(unit)) {}

    Kind kind_;
    std::size_t position_;
    std::string number_;
    std::string unit_;
};

// A configuration value that is not a byte amount. Its text already holds the
// reason, so it has no separate cause.
class ByteAmountError final : public errors::Error {
public:
    ByteAmountError(std::string text, ByteSizeError reason) : text_(std::move(text)), reason_(std::move(reason)) {}

    const std::string& text() const noexcept { return text_; }
    const ByteSizeError& reason() const noexcept { return reason_; }

    std::string message() const override;

private:
    std::string text_;
    ByteSizeError reason_;
};

}  // namespace human_byte_size
