// The oracle of the fault-injection runs of file operations: the trees of a run compared with what
// they held before, under a home with a "from" and a "to" side. Every byte of the user's data is
// still under a visible name, and the outcome shown is the true one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ssh/sftp/sftp_path.h"
#include "tests/support/temporary_folder.h"

namespace pelmar::test {

// The files under `root` (relative path to content) and any temporary name found there.
struct Tree {
    std::map<std::string, std::string> files;
    std::vector<std::string> temporaries;
};

inline Tree snapshot(const std::filesystem::path &root)
{
    Tree tree;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (SFTPPath::isTemporaryName(it->path().filename().string()))
            tree.temporaries.push_back(relative);
        if (it->is_symlink())
            it.disable_recursion_pending();
        else if (it->is_regular_file())
            tree.files[relative] = fileContent(it->path());
    }
    return tree;
}

using Files = std::map<std::string, std::string>; // "from/...", "to/..." or "data/..." to content

// The files of both sides and of a trash the run may keep under "data".
inline Files filesOf(const std::filesystem::path &home)
{
    Files files;
    for (const char *side : {"from", "to", "data"})
        for (const auto &[relative, content] : snapshot(home / side).files)
            files[std::string(side) + "/" + relative] = content;
    return files;
}

// One run: its source and destination relative to the home, and what it shows at its end.
struct FaultRun {
    std::string source, destination;
    bool move = false;
    // Whether a run that ends done has put each source file at its own path under the
    // destination (a keep-both run may take other names).
    bool arrivesAtItsPath = true;
    // A move onto its own source, which must never end done.
    bool ontoItself = false;
    bool fired = false; // whether the fault happened
    bool done = false, failed = false;
    std::string message;
};

// Every file's bytes are still under a visible name (the trash's count), an old destination file
// giving way only to the whole new one; "done" only when every item arrived and a move's source is gone; a failure
// says something.
inline void expectTruth(const Files &before, const Files &after, const FaultRun &run)
{
    std::set<std::string> contents;
    for (const auto &[path, content] : after)
        contents.insert(content);
    std::set<std::string> sourceContents;
    for (const auto &[path, content] : before)
        if (path.rfind(run.source, 0) == 0)
            sourceContents.insert(content);
    const std::string destinationSide = run.destination.substr(0, run.destination.find('/') + 1);
    for (const auto &[path, content] : before) {
        if (contents.count(content))
            continue;
        const auto now = after.find(path);
        EXPECT_TRUE(path.rfind(destinationSide, 0) == 0 && now != after.end() && sourceContents.count(now->second))
            << "lost: " << path;
    }
    if (!run.fired && !run.ontoItself) {
        EXPECT_TRUE(run.done) << run.message;
    }
    if (run.failed) {
        EXPECT_FALSE(run.message.empty());
    }
    if (run.ontoItself) {
        EXPECT_FALSE(run.done);
    }
    if (!run.done || run.ontoItself)
        return;
    for (const auto &[path, content] : before) {
        if (path.rfind(run.source, 0) != 0)
            continue;
        if (run.arrivesAtItsPath) {
            const std::string arrived = run.destination + path.substr(run.source.size());
            EXPECT_EQ(after.count(arrived) ? after.at(arrived) : "(missing)", content)
                << "done, but " << arrived << " is not the copy";
        }
        if (run.move) {
            EXPECT_FALSE(after.count(path)) << "done, but the moved " << path << " stayed";
        }
    }
}

} // namespace pelmar::test
