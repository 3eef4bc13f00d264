/*
 * Helpers for pane entries: the access bits as text, a free name, the name check, and the test
 * that keeps a folder from being copied into itself.
 */
#include "ssh/files/file_item.h"

#include "ssh/sftp/sftp_path.h"

namespace pelmar {

std::string FileItem::permissionString() const
{
    if (!permissions)
        return {};
    static const char letters[] = "rwx";
    std::string text(9, '-');
    // From the owner's read bit (0400) rightwards: 0640 gives "rw-r-----".
    for (int i = 0; i < 9; ++i)
        if (*permissions & (0400u >> i))
            text[i] = letters[i % 3];
    return text;
}

std::string uniqueName(const std::string &base, const std::set<std::string> &among)
{
    if (!among.count(base))
        return base;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = base + " " + std::to_string(n);
        if (!among.count(candidate))
            return candidate;
    }
}

bool isAcceptableItemName(const std::string &name)
{
    return SFTPPath::isAcceptableRemoteName(name);
}

Result<bool, SFTPError> liesInside(FileSource &source, const std::string &folder, const std::string &item)
{
    auto inner = source.canonicalPath(folder);
    if (!inner)
        return unexpected(inner.error());
    auto outer = source.canonicalPath(item);
    if (!outer)
        return unexpected(outer.error());
    const std::string &a = inner.value();
    std::string b = outer.value();
    if (a == b)
        return true;
    // The closing slash makes the prefix end at a whole name: "/a/bc" is not inside "/a/b", and
    // the root "/" stays as it is.
    if (b.empty() || b.back() != '/')
        b += '/';
    return a.compare(0, b.size(), b) == 0;
}

} // namespace pelmar
