// The folder sync planner, the exclusion patterns, the local and server walks, and carrying out
// planned steps.
#include "ssh/sftp/sftp_sync.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/unicode.h"

namespace pelmar {

namespace {

constexpr double tolerance = 2.0;

double secondsBetween(SFTPTime later, SFTPTime earlier)
{
    return std::chrono::duration<double>(later - earlier).count();
}

bool sameDate(const SyncFile &r, const SyncFile &l)
{
    if (!r.modified || !l.modified)
        return true;
    return std::abs(secondsBetween(*r.modified, *l.modified)) < tolerance;
}

bool macNewer(const SyncFile &r, const SyncFile &l)
{
    return l.modified && (!r.modified || secondsBetween(*l.modified, *r.modified) >= tolerance);
}

bool serverNewer(const SyncFile &r, const SyncFile &l)
{
    return r.modified && (!l.modified || secondsBetween(*r.modified, *l.modified) >= tolerance);
}

// The proper ancestors of a relative path, nearest first ("a/b/c" gives "a/b", "a").
std::vector<std::string> ancestors(const std::string &path)
{
    std::vector<std::string> result;
    std::size_t end = path.rfind('/');
    while (end != std::string::npos && end > 0) {
        result.push_back(path.substr(0, end));
        end = path.rfind('/', end - 1);
    }
    return result;
}

bool isFolderCreation(SyncAction::Kind kind)
{
    return kind == SyncAction::Kind::makeRemoteFolder || kind == SyncAction::Kind::makeLocalFolder;
}

bool isCopy(SyncAction::Kind kind)
{
    return kind == SyncAction::Kind::upload || kind == SyncAction::Kind::download;
}

bool isDeletion(SyncAction::Kind kind)
{
    return kind == SyncAction::Kind::deleteRemote || kind == SyncAction::Kind::deleteLocal;
}

// Decodes one code point of UTF-8 at `i` (a bad byte counts as itself).
char32_t nextCodePoint(std::string_view text, std::size_t &i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + length > text.size())
        length = 1;
    char32_t code = length == 1 ? c : char32_t(c & (0x7F >> length));
    for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    return code;
}

bool isSeparator(char32_t c)
{
    return c == ',' || c == ';' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

bool isBlank(char32_t c)
{
    return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string trimBlanks(std::string_view piece)
{
    std::size_t start = 0, end = piece.size();
    // Find the first and last code points that are not blanks.
    std::size_t i = 0;
    std::optional<std::size_t> first;
    std::size_t lastEnd = 0;
    while (i < piece.size()) {
        const std::size_t at = i;
        const char32_t c = nextCodePoint(piece, i);
        if (!isBlank(c)) {
            if (!first)
                first = at;
            lastEnd = i;
        }
    }
    if (!first)
        return {};
    start = *first;
    end = lastEnd;
    return std::string(piece.substr(start, end - start));
}

std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

SFTPTime timeOf(const timespec &time)
{
    return SFTPTime(std::chrono::duration_cast<SFTPTime::duration>(std::chrono::seconds(time.tv_sec) +
                                                                   std::chrono::nanoseconds(time.tv_nsec)));
}

} // namespace

const char *syncKindName(SyncAction::Kind kind)
{
    switch (kind) {
    case SyncAction::Kind::upload: return "upload";
    case SyncAction::Kind::download: return "download";
    case SyncAction::Kind::makeRemoteFolder: return "makeRemoteFolder";
    case SyncAction::Kind::makeLocalFolder: return "makeLocalFolder";
    case SyncAction::Kind::deleteRemote: return "deleteRemote";
    case SyncAction::Kind::deleteLocal: return "deleteLocal";
    }
    return "";
}

const char *syncReasonName(SyncAction::Reason reason)
{
    switch (reason) {
    case SyncAction::Reason::missing: return "missing";
    case SyncAction::Reason::newer: return "newer";
    case SyncAction::Reason::differs: return "differs";
    case SyncAction::Reason::extra: return "extra";
    }
    return "";
}

std::string SyncAction::id() const
{
    return std::string(syncKindName(kind)) + "|" + path;
}

std::string rawValue(SyncDirection value)
{
    return value == SyncDirection::toMac ? "toMac" : value == SyncDirection::toServer ? "toServer" : "both";
}

std::string rawValue(SyncPriority value)
{
    return value == SyncPriority::newest ? "newest" : value == SyncPriority::mac ? "mac" : "server";
}

std::string rawValue(SyncComparison value)
{
    return value == SyncComparison::dateAndSize ? "dateAndSize" : value == SyncComparison::date ? "date" : "size";
}

std::optional<SyncDirection> syncDirectionFromRaw(std::string_view raw)
{
    for (auto value : {SyncDirection::toMac, SyncDirection::toServer, SyncDirection::both})
        if (rawValue(value) == raw)
            return value;
    return std::nullopt;
}

std::optional<SyncPriority> syncPriorityFromRaw(std::string_view raw)
{
    for (auto value : {SyncPriority::newest, SyncPriority::mac, SyncPriority::server})
        if (rawValue(value) == raw)
            return value;
    return std::nullopt;
}

std::optional<SyncComparison> syncComparisonFromRaw(std::string_view raw)
{
    for (auto value : {SyncComparison::dateAndSize, SyncComparison::date, SyncComparison::size})
        if (rawValue(value) == raw)
            return value;
    return std::nullopt;
}

SFTPSyncError SFTPSyncError::unreadable(const std::string &path)
{
    return {"Pelmar non riesce a leggere «" + path +
            "» sul computer: la sincronizzazione si ferma, per non trattare come superfluo ciò che sta sul server."};
}

namespace SFTPSync {

namespace {

struct Index {
    std::unordered_map<std::string, const SyncFile *> byKey;
    std::vector<std::string> keys; // first-seen order
    std::unordered_set<std::string> twinKeys;
    std::vector<CanonicalTwin> twins;
};

// Items are matched across the sides by their bytes, as the file systems of both sides tell
// names apart; two names of one side that differ in bytes but not once normalised are twins.
Index buildIndex(const std::vector<SyncFile> &files, bool onServer)
{
    Index index;
    std::unordered_map<std::string, const SyncFile *> byCanonical;
    for (const auto &file : files) {
        if (!index.byKey.emplace(file.path, &file).second)
            continue;
        index.keys.push_back(file.path);
        auto [found, inserted] = byCanonical.emplace(nfc(file.path), &file);
        if (!inserted) {
            index.twins.push_back({found->second->path, file.path, onServer});
            index.twinKeys.insert(found->second->path);
            index.twinKeys.insert(file.path);
        }
    }
    return index;
}

} // namespace

std::vector<CanonicalTwin> canonicalTwins(const std::vector<SyncFile> &remote, const std::vector<SyncFile> &local)
{
    auto twins = buildIndex(remote, true).twins;
    auto localTwins = buildIndex(local, false).twins;
    twins.insert(twins.end(), localTwins.begin(), localTwins.end());
    return twins;
}

std::vector<SyncAction> plan(const std::vector<SyncFile> &remote, const std::vector<SyncFile> &local,
                             SyncDirection direction, SyncPriority priority, bool skipNewer, bool deleteExtras,
                             SyncComparison comparison, std::optional<SFTPTime> since)
{
    using Kind = SyncAction::Kind;
    using Reason = SyncAction::Reason;
    const Index remoteIndex = buildIndex(remote, true);
    const Index localIndex = buildIndex(local, false);

    // A link on either side is never followed, copied or deleted, and neither is what the other
    // side holds under its name: the walk that met it saw nothing there.
    std::vector<std::string> linkPrefixes;
    for (const auto *side : {&remote, &local})
        for (const auto &file : *side)
            if (file.isLink)
                linkPrefixes.push_back(file.path + "/");

    std::vector<std::string> keys = remoteIndex.keys;
    for (const auto &key : localIndex.keys)
        if (!remoteIndex.byKey.count(key))
            keys.push_back(key);

    struct Planned {
        SyncAction action;
        std::string key;
    };
    std::vector<Planned> planned;
    for (const auto &key : keys) {
        // Canonical twins on either side are reported, never merged into one path.
        if (remoteIndex.twinKeys.count(key) || localIndex.twinKeys.count(key))
            continue;
        const auto r = remoteIndex.byKey.find(key);
        const auto l = localIndex.byKey.find(key);
        const SyncFile *R = r == remoteIndex.byKey.end() ? nullptr : r->second;
        const SyncFile *L = l == localIndex.byKey.end() ? nullptr : l->second;
        if ((L && L->isLink) || (R && R->isLink))
            continue;
        if (std::any_of(linkPrefixes.begin(), linkPrefixes.end(),
                        [&](const std::string &prefix) { return key.rfind(prefix, 0) == 0; }))
            continue;
        auto add = [&](Kind kind, const SyncFile &file, std::int64_t size, Reason reason) {
            planned.push_back({SyncAction{kind, file.path, size, reason}, key});
        };
        if (L && !R) {
            if (direction == SyncDirection::toMac) {
                if (deleteExtras)
                    add(Kind::deleteLocal, *L, L->isDirectory ? 0 : L->size, Reason::extra);
            } else if (L->isDirectory) {
                add(Kind::makeRemoteFolder, *L, 0, Reason::missing);
            } else {
                add(Kind::upload, *L, L->size, Reason::missing);
            }
            continue;
        }
        if (R && !L) {
            if (direction == SyncDirection::toServer) {
                if (deleteExtras)
                    add(Kind::deleteRemote, *R, R->isDirectory ? 0 : R->size, Reason::extra);
            } else if (R->isDirectory) {
                add(Kind::makeLocalFolder, *R, 0, Reason::missing);
            } else {
                add(Kind::download, *R, R->size, Reason::missing);
            }
            continue;
        }
        if (!R || !L || R->isDirectory || L->isDirectory)
            continue;
        bool same = false;
        switch (comparison) {
        case SyncComparison::dateAndSize: same = R->size == L->size && sameDate(*R, *L); break;
        case SyncComparison::date: same = sameDate(*R, *L); break;
        case SyncComparison::size: same = R->size == L->size; break;
        }
        if (same)
            continue;
        const bool localIsNewer = macNewer(*R, *L);
        const bool remoteIsNewer = serverNewer(*R, *L);
        switch (direction) {
        case SyncDirection::toMac:
            if (!(skipNewer && localIsNewer))
                add(Kind::download, *R, R->size, remoteIsNewer ? Reason::newer : Reason::differs);
            break;
        case SyncDirection::toServer:
            if (!(skipNewer && remoteIsNewer))
                add(Kind::upload, *L, L->size, localIsNewer ? Reason::newer : Reason::differs);
            break;
        case SyncDirection::both:
            if (priority == SyncPriority::mac)
                add(Kind::upload, *L, L->size, Reason::differs);
            else if (priority == SyncPriority::server)
                add(Kind::download, *R, R->size, Reason::differs);
            else if (localIsNewer)
                add(Kind::upload, *L, L->size, Reason::newer);
            else
                add(Kind::download, *R, R->size, remoteIsNewer ? Reason::newer : Reason::differs);
            break;
        }
    }

    if (since) {
        std::unordered_set<std::string> kept;
        std::vector<Planned> filtered;
        for (auto &item : planned) {
            const Kind kind = item.action.kind;
            if (kind == Kind::upload || kind == Kind::download) {
                const auto &index = kind == Kind::upload ? localIndex : remoteIndex;
                const auto found = index.byKey.find(item.key);
                if (found == index.byKey.end() || !found->second->modified || *found->second->modified < *since)
                    continue;
                for (auto &ancestor : ancestors(item.key))
                    kept.insert(ancestor);
            }
            filtered.push_back(item);
        }
        planned.clear();
        for (auto &item : filtered)
            if (!isFolderCreation(item.action.kind) || kept.count(item.key))
                planned.push_back(std::move(item));
    }

    std::unordered_set<std::string> deleted;
    for (const auto &item : planned)
        if (isDeletion(item.action.kind))
            deleted.insert(item.key);
    if (!deleted.empty()) {
        std::vector<Planned> collapsed;
        for (auto &item : planned) {
            const auto above = ancestors(item.key);
            if (std::none_of(above.begin(), above.end(), [&](const std::string &a) { return deleted.count(a) != 0; }))
                collapsed.push_back(std::move(item));
        }
        planned = std::move(collapsed);
    }

    std::vector<std::pair<std::string, SyncAction>> folders, copies;
    std::vector<std::pair<std::size_t, SyncAction>> deletions;
    for (auto &item : planned) {
        if (isFolderCreation(item.action.kind))
            folders.emplace_back(standardSortKey(item.action.path), std::move(item.action));
        else if (isCopy(item.action.kind))
            copies.emplace_back(standardSortKey(item.action.path), std::move(item.action));
        else
            deletions.emplace_back(graphemeCount(item.action.path), std::move(item.action));
    }
    auto byKey = [](const auto &a, const auto &b) { return a.first < b.first; };
    std::stable_sort(folders.begin(), folders.end(), byKey);
    std::stable_sort(copies.begin(), copies.end(), byKey);
    std::stable_sort(deletions.begin(), deletions.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<SyncAction> result;
    result.reserve(planned.size());
    for (auto &item : folders)
        result.push_back(std::move(item.second));
    for (auto &item : copies)
        result.push_back(std::move(item.second));
    for (auto &item : deletions)
        result.push_back(std::move(item.second));
    return result;
}

std::vector<std::string> excludedNames(std::string_view text)
{
    std::vector<std::string> patterns;
    std::size_t i = 0, start = 0;
    auto flush = [&](std::size_t end) {
        std::string piece = trimBlanks(text.substr(start, end - start));
        if (!piece.empty())
            patterns.push_back(std::move(piece));
    };
    while (i < text.size()) {
        const std::size_t at = i;
        if (isSeparator(nextCodePoint(text, i))) {
            flush(at);
            start = i;
        }
    }
    flush(text.size());
    return patterns;
}

bool isExcluded(std::string_view relativePath, const std::vector<std::string> &patterns)
{
    const auto parts = components(relativePath);
    for (const auto &rawPattern : patterns) {
        const std::string pattern = nfc(rawPattern);
        for (const auto part : parts) {
            const std::string component = nfc(part);
            if (!pattern.empty() && pattern.front() == '*') {
                const std::string_view suffix = std::string_view(pattern).substr(1);
                if (component.size() >= suffix.size() &&
                    component.compare(component.size() - suffix.size(), suffix.size(), suffix) == 0)
                    return true;
            } else if (!pattern.empty() && pattern.back() == '*') {
                const std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - 1);
                if (component.compare(0, prefix.size(), prefix) == 0)
                    return true;
            } else if (component == pattern) {
                return true;
            }
        }
    }
    return false;
}

Result<std::vector<SyncFile>, SFTPSyncError> localFiles(const std::string &root,
                                                        const std::vector<std::string> &excluded)
{
    char resolved[PATH_MAX];
    struct stat rootStat {};
    if (!::realpath(root.c_str(), resolved) || ::stat(resolved, &rootStat) != 0 || !S_ISDIR(rootStat.st_mode))
        return unexpected(SFTPSyncError{systemErrorText(ENOENT) + " (" + root + ")"});
    const std::string rootPath = resolved;

    std::vector<SyncFile> result;
    std::optional<std::string> firstFailure;
    // Depth first in pre-order; each folder's relative path is pushed as it is found.
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        const std::string relativeFolder = std::move(stack.back());
        stack.pop_back();
        const std::string folder = relativeFolder.empty() ? rootPath : rootPath + "/" + relativeFolder;
        DIR *dir = ::opendir(folder.c_str());
        if (!dir) {
            if (!firstFailure)
                firstFailure = folder;
            continue;
        }
        std::vector<std::string> names;
        errno = 0;
        while (dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        const bool readFailed = errno != 0;
        ::closedir(dir);
        if (readFailed && !firstFailure)
            firstFailure = folder;
        std::sort(names.begin(), names.end());
        std::vector<std::string> subfolders;
        for (const auto &name : names) {
            const std::string relative = relativeFolder.empty() ? name : relativeFolder + "/" + name;
            if (isExcluded(relative, excluded))
                continue;
            struct stat st {};
            if (::lstat((rootPath + "/" + relative).c_str(), &st) != 0)
                return unexpected(SFTPSyncError::unreadable(rootPath + "/" + relative));
            SyncFile file;
            file.path = relative;
            if (S_ISLNK(st.st_mode)) {
                file.isLink = true;
            } else {
                file.isDirectory = S_ISDIR(st.st_mode);
                file.size = file.isDirectory ? 0 : std::int64_t(st.st_size);
                file.modified = timeOf(st.st_mtim);
                if (file.isDirectory)
                    subfolders.push_back(relative);
            }
            result.push_back(std::move(file));
        }
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            stack.push_back(*it);
    }
    if (firstFailure)
        return unexpected(SFTPSyncError::unreadable(*firstFailure));
    return result;
}

Result<std::vector<SyncFile>, SFTPError> remoteFiles(SFTPClient &client, const std::string &root,
                                                     const std::vector<std::string> &excluded, SFTPCancellation *cancel)
{
    const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
    std::vector<std::pair<std::string, std::size_t>> pending{{root, 0}};
    std::vector<SyncFile> result;
    while (!pending.empty()) {
        auto [folder, depth] = std::move(pending.back());
        pending.pop_back();
        if (cancel && cancel->isCancelled())
            return unexpected(SFTPError::cancelled());
        if (depth > client.limits.maxDepth)
            return unexpected(SFTPError::limit("La cartella «" + SFTPPath::name(root) + "» ha più di " +
                                               std::to_string(client.limits.maxDepth) + " livelli."));
        auto entries = client.list(folder, cancel);
        if (!entries)
            return unexpected(entries.error());
        for (const auto &entry : entries.value()) {
            const std::string relative = entry.path.size() >= prefix.size() ? entry.path.substr(prefix.size()) : "";
            if (isExcluded(relative, excluded))
                continue;
            SyncFile file;
            file.path = relative;
            if (entry.isSymlink()) {
                // Listed, not followed: the plan keeps the other side's item of that name.
                file.isLink = true;
            } else {
                // A size beyond the signed range is held as the largest signed size.
                const std::uint64_t size = entry.attributes.size.value_or(0);
                file.size = size > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(size);
                file.modified = entry.attributes.modificationTime;
                file.isDirectory = entry.isDirectory();
                if (file.isDirectory)
                    pending.emplace_back(entry.path, depth + 1);
            }
            result.push_back(std::move(file));
            if (result.size() > client.limits.maxEntries)
                return unexpected(SFTPError::limit("La cartella «" + SFTPPath::name(root) + "» ha più di " +
                                                   std::to_string(client.limits.maxEntries) + " elementi."));
        }
    }
    return result;
}

} // namespace SFTPSync

} // namespace pelmar
