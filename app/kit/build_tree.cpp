/*
 * Decides whether one path lies under another by resolving both on disk and comparing them part by
 * part; the check for the build tree is the same test against a folder fixed at compile time.
 */
#include "app/kit/build_tree.h"

#include <system_error>

#ifndef PELMAR_BUILD_TREE
#define PELMAR_BUILD_TREE ""
#endif

namespace pelmar::app {

bool isInsideFolder(const std::filesystem::path &path, const std::filesystem::path &folder)
{
    std::error_code error;
    const std::filesystem::path inner = std::filesystem::weakly_canonical(path, error);
    if (error)
        return false;
    const std::filesystem::path outer = std::filesystem::weakly_canonical(folder, error);
    if (error || outer.empty() || !outer.is_absolute())
        return false;
    // Whole parts are compared, not characters: /a/bc is not inside /a/b. A path equal to the
    // folder counts as inside.
    auto at = inner.begin();
    for (const auto &part : outer) {
        if (part.empty())
            continue; // the trailing separator of a folder
        if (at == inner.end() || *at != part)
            return false;
        ++at;
    }
    return true;
}

bool isOfThisBuildTree(const std::filesystem::path &program)
{
    return !program.empty() && isInsideFolder(program, PELMAR_BUILD_TREE);
}

} // namespace pelmar::app
