#pragma once

#include <string>

#include "errors/error.hpp"

namespace async_fixed_arena {

// Why an arena could not be built.
class ArenaError final : public errors::Error {
public:
    enum class Kind { ZeroChunkSize, ZeroChunksCount, Layout, Allocation };

    explicit ArenaError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    std::string message() const override;

private:
    Kind kind_;
};

}  // namespace async_fixed_arena
