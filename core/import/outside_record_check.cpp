// Checks of records that come from outside.
#include "core/import/outside_record_check.h"

#include "core/library/library_store.h"

namespace pelmar {

namespace {

// C0 controls and DEL, and the Unicode line and paragraph separators and NEL.
bool hasControlOrLineBreak(std::string_view value)
{
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        if (c == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x85)
            return true;
        if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(value[i + 2]) == 0xA8 || static_cast<unsigned char>(value[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

} // namespace

std::optional<std::string> unsafeValueReason(std::string_view value, std::string_view label)
{
    if (!value.empty() && value.front() == '-')
        return "Il campo «" + std::string(label) + "» inizia con «-».";
    if (hasControlOrLineBreak(value))
        return "Il campo «" + std::string(label) + "» contiene caratteri di controllo o un a capo.";
    return std::nullopt;
}

std::optional<std::string> refusalReason(const ConnectionProfile &profile)
{
    if (auto reason = unsafeValueReason(profile.host, "host"))
        return reason;
    if (auto reason = unsafeValueReason(profile.username, "utente"))
        return reason;
    if (profile.icon && !LibraryStore::isPlainFileName(*profile.icon))
        return "Il nome dell'icona non è un semplice nome di file.";
    return std::nullopt;
}

std::optional<std::string> refusalReason(const SSHHostProfile &host)
{
    if (auto reason = unsafeValueReason(host.hostname, "host"))
        return reason;
    if (host.configAlias)
        if (auto reason = unsafeValueReason(*host.configAlias, "alias"))
            return reason;
    if (host.jumpHost)
        if (auto reason = unsafeValueReason(*host.jumpHost, "jump host"))
            return reason;
    if (auto reason = unsafeValueReason(host.username, "utente"))
        return reason;
    if (host.identityFile)
        if (auto reason = unsafeValueReason(*host.identityFile, "chiave"))
            return reason;
    for (const SSHFileAccess &access : host.fileAccesses) {
        if (auto reason = unsafeValueReason(access.username, "utente SFTP"))
            return reason;
        if (access.identityFile)
            if (auto reason = unsafeValueReason(*access.identityFile, "chiave SFTP"))
                return reason;
    }
    return std::nullopt;
}

} // namespace pelmar
