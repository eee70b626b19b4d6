#pragma once
// The error model: every error is a value with a display text and at most
// one cause. Error enumerations derive from `Error`; a cause of a type not
// known in advance is held by `BoxedError`.

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace errors {

class Error {
public:
    virtual ~Error() = default;

    // The display text of this error alone; never repeats the cause.
    virtual std::string message() const = 0;

    // The lower-level error this one wraps, or null.
    virtual const Error* source() const noexcept { return nullptr; }
};

// An owning, copyable handle on an error of any type.
class BoxedError final : public Error {
public:
    template <typename E>
    requires std::is_base_of_v<Error, std::decay_t<E>> &&(!std::is_same_v<std::decay_t<E>, BoxedError>)
        BoxedError(E&& error)  // NOLINT: implicit on purpose, errors box on return
        : inner_(std::make_shared<std::decay_t<E>>(std::forward<E>(error))) {}

    std::string message() const override { return inner_->message(); }
    const Error* source() const noexcept override { return inner_->source(); }

    const Error& get() const noexcept { return *inner_; }

    template <typename E>
    const E* as() const noexcept {
        return dynamic_cast<const E*>(inner_.get());
    }

private:
    std::shared_ptr<const Error> inner_;
};

// An error that is only a text, for causes that have no type of their own
// (a library's message, say).
class TextError final : public Error {
public:
    explicit TextError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

template <typename T, typename E>
using Result = std::expected<T, E>;

}  // namespace errors

// Any error formats as its display text; `errors::ErrorChain` shows the causes too.
template <typename T>
struct fmt::formatter<T, char, std::enable_if_t<std::is_base_of_v<errors::Error, T>>>
    : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const T& error, FormatContext& ctx) const {
        const std::string text = error.message();
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
