#pragma once
// A complete configuration file of the current layout, with comments, shown
// to users whose file has the old layout.

#include <string_view>

namespace tyrn::config {

extern const std::string_view EXAMPLE_CONFIG;

}  // namespace tyrn::config
