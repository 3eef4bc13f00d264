// A fresh folder under the system's temporary folder for one test, removed with all it holds when
// the test ends, and the whole content of a file.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pelmar::test {

struct TemporaryFolder {
    std::filesystem::path path;

    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmar-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
};

// Empty when the file cannot be read.
inline std::string fileContent(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace pelmar::test
