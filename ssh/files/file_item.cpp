#include "ssh/files/file_item.h"

#include "ssh/sftp/sftp_path.h"

namespace pelmar {

std::string FileItem::permissionString() const
{
    if (!permissions)
        return {};
    static const char letters[] = "rwx";
    std::string text(9, '-');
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

} // namespace pelmar
