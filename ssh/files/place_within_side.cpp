#include "ssh/files/place_within_side.h"

#include <chrono>
#include <set>

#include "core/base/uuid.h"
#include "ssh/files/file_identity.h"
#include "ssh/files/local_files.h"
#include "ssh/sftp/sftp_path.h"

namespace pelmar {

WithinSideOutcome placeWithinSide(FileSource &source, bool local, const WithinSidePlan &plan, LocalSystem &system)
{
    using Conflict = SFTPTransferQueue::Conflict;
    const auto failed = [](const SFTPError &error) { return WithinSideOutcome{false, errorMessage(error)}; };
    const bool move = plan.move;
    const std::string &folder = plan.folder;
    // The folder as the file system reaches it, links resolved: a folder reached through a link
    // to itself is its own inside.
    for (const auto &item : plan.items) {
        if (item.isSymlink || !item.isDirectory)
            continue;
        auto inside = liesInside(source, folder, item.path);
        if (!inside)
            return failed(inside.error());
        if (inside.value())
            return {true, std::nullopt};
    }
    // An item already in the folder, reached through a link or "..", stays as it is: the folders
    // are compared once links are resolved, never by their text.
    auto here = source.canonicalPath(folder);
    if (!here)
        return failed(here.error());
    std::vector<std::string> notes;
    for (const auto &item : plan.items) {
        auto parent = source.canonicalPath(SFTPPath::parent(item.path));
        if (!parent)
            return failed(parent.error());
        if (parent.value() == here.value())
            continue;
        std::string target = SFTPPath::join(folder, item.name);
        // The same item under another name (a hard link, a folder mounted twice) is never
        // replaced by itself.
        if (local && FileIdentity::sameLocalItem(item.path, target, system))
            continue;
        const bool present = plan.existing.count(item.name) != 0;
        const auto rule = plan.policies.find(item.name);
        const Conflict policy = present && rule != plan.policies.end() ? rule->second : Conflict::replace;
        if (present && policy == Conflict::skip)
            continue;
        if (present && policy == Conflict::replaceIfNewer) {
            const auto &old = plan.existing.at(item.name);
            if (!item.modified || (old.modified && *item.modified - *old.modified < std::chrono::seconds(2)))
                continue;
        }
        // A move to another disk is a copy whose source goes once the copy stands in its final
        // place; a source that cannot go then is reported alone.
        std::optional<FileIdentity> before;
        bool copied = false;
        auto place = [&](const std::string &to) -> Result<void, SFTPError> {
            if (!move)
                return LocalFiles::copy(item.path, to, system);
            if (!local)
                return source.move(item.path, to);
            auto identity = FileIdentity::local(item.path, system);
            if (!identity)
                return unexpected(identity.error());
            before = identity.value();
            auto placed = LocalFiles::place(item.path, to, system);
            if (!placed)
                return unexpected(placed.error());
            copied = placed.value() == LocalFiles::Placement::copied;
            return {};
        };
        if (present && policy == Conflict::keepBoth) {
            std::set<std::string> taken;
            for (const auto &[name, _] : plan.existing)
                taken.insert(name);
            int n = 2;
            while (taken.count(SFTPPath::numberedName(item.name, n)))
                ++n;
            target = SFTPPath::join(folder, SFTPPath::numberedName(item.name, n));
            if (auto placed = place(target); !placed)
                return failed(placed.error());
        } else if (!present) {
            if (auto placed = place(target); !placed)
                return failed(placed.error());
        } else {
            // A replace puts the new item beside the old one under a hidden name; the old one
            // stays whole and in sight until the new one is complete, and only then gives way (to
            // the trash, under its own name).
            const std::string fresh =
                SFTPPath::join(folder, SFTPPath::temporaryName(item.name + "/" + Uuid::random().text(), "new"));
            if (auto placed = place(fresh); !placed)
                return failed(placed.error());
            const auto placedIdentity = local ? FileIdentity::local(fresh, system) : Result<FileIdentity, SFTPError>{};
            if (auto swapped = source.replaceWith(fresh, target); !swapped) {
                // Nothing stays hidden: while the hidden name still holds the new item, a renamed
                // one goes back where it came from and a copy goes (its source is whole).
                // Anything else there now is the old item, kept as it is.
                const auto now = local ? FileIdentity::local(fresh, system) : Result<FileIdentity, SFTPError>{};
                const bool stillNew =
                    local ? (now && placedIdentity && now.value().device == placedIdentity.value().device &&
                             now.value().inode == placedIdentity.value().inode)
                          : source.exists(fresh).valueOr(false);
                if (stillNew && move && !copied) {
                    (void)source.move(fresh, item.path);
                } else if (stillNew && local) {
                    std::error_code ignored;
                    system.removeAll(fresh, ignored);
                }
                return failed(swapped.error());
            }
        }
        if (copied)
            if (auto removed = LocalFiles::removeMovedSource(item.path, *before, target, system); !removed)
                notes.push_back(LocalFiles::sourceStayedText(item.path, target, removed.error()));
    }
    if (!notes.empty()) {
        std::string text;
        for (const auto &note : notes)
            text += (text.empty() ? "" : " ") + note;
        return {false, text};
    }
    return {};
}

} // namespace pelmar
