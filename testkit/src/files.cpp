// Whole-file reads for tests.
#include "testkit/files.hpp"

#include <fstream>
#include <sstream>

namespace testkit {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testkit
