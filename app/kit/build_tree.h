// Whether a program belongs to the build tree it was built in: the tests, the benchmarks and the
// programs run from the tree, never an installed copy. Such a program alone takes files (the
// charts module, the brand font) from where the build and the sources keep them.
#pragma once

#include <filesystem>

namespace pelmar::app {

// Whether `path` lies inside `folder`, both taken with their links resolved as far as they exist;
// never for an empty or relative folder.
bool isInsideFolder(const std::filesystem::path &path, const std::filesystem::path &folder);

// Whether the program at `program` lies inside the tree this build was made in.
bool isOfThisBuildTree(const std::filesystem::path &program);

} // namespace pelmar::app
