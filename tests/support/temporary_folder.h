// A fresh folder under the system's temporary folder for one test, removed with all it holds when
// the test ends; a scratch path in a folder of its own, removed when the test program ends; and
// the whole content of a file.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/test_env.h"

namespace pelmar::test {

struct TemporaryFolder {
    std::filesystem::path path;

    TemporaryFolder() : TemporaryFolder(std::filesystem::temp_directory_path()) {}
    explicit TemporaryFolder(const std::filesystem::path &parent)
    {
        std::string pattern = (parent / "pelmar-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
    TemporaryFolder(const TemporaryFolder &) = delete;
    TemporaryFolder &operator=(const TemporaryFolder &) = delete;
};

// Where folders of many small files that are written and synced to disk at every change go when
// the test means the program's logic, not the disk: a memory-backed folder where the machine has
// one, else the temporary folder.
inline std::filesystem::path memoryBackedFolder()
{
    std::error_code error;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, error) && ::access(shm.c_str(), W_OK | X_OK) == 0)
        return shm;
    return std::filesystem::temp_directory_path();
}

// A path named `name` in a fresh folder of its own, for a file a test leaves behind: every such
// folder goes when the test program ends.
inline std::filesystem::path scratchFile(const std::string &name)
{
    namespace fs = std::filesystem;
    auto folder = fs::temp_directory_path() / uniqueName("pelmar-scratch");
    fs::create_directories(folder);
    static struct Cleanup {
        std::vector<fs::path> folders;
        ~Cleanup()
        {
            std::error_code ignored;
            for (const auto &folder : folders)
                fs::remove_all(folder, ignored);
        }
    } cleanup;
    cleanup.folders.push_back(folder);
    return folder / name;
}

// Empty when the file cannot be read.
inline std::string fileContent(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace pelmar::test
