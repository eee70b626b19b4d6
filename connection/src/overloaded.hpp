#pragma once

namespace connection {

// Lambdas joined into one visitor for std::visit.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace connection
