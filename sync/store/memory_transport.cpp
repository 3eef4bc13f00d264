// The in-memory back end of the tests: a map of paths, faults taken in the order they were set,
// and files kept out of listings until released when visibility is delayed.
#include "sync/store/memory_transport.h"

#include <algorithm>

namespace pelmar {

namespace {

// Plays a cloud store with maps and sets under one mutex, so that callers can be run against
// chosen failures. A store operation first asks takeFault, which counts the call and may end it
// with a prepared error, then checks its path if it has one, and only then touches the stored
// files and folders. Paths are flat strings such as "a/b/c": the tree exists only through the text
// before the last slash, and the empty string is the root. The setters and putFile change the same
// state without passing through takeFault.
std::string parentOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Asks for a slash right after the folder's name, so "ab/x" is not inside "a", and "a" is not
// inside itself. The size test comes first because it makes the read at folder.size() valid.
bool isInside(const std::string &path, std::string_view folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

} // namespace

// The caller must already hold m_mutex, which is not recursive. The oldest matching fault is used
// first.
std::optional<TransportError> MemoryTransport::takeFault(Operation operation, std::string_view path)
{
    // Counted before any fault is looked up, so callCount includes the calls that failed.
    ++m_calls[operation];
    // This wins over the queue and uses nothing up: faults set by failNext keep their counts until
    // it is cleared.
    if (m_failAll)
        return m_failAll;
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        // An empty pathPart is found at position 0 of any path, even the empty one that freeSpace
        // passes.
        if (it->operation != operation || path.find(it->pathPart) == std::string_view::npos)
            continue;
        // Copied first because the erase destroys the fault. With a count of 2, two matching calls
        // fail and the second removes the entry.
        TransportError error = it->error;
        if (--it->count <= 0)
            m_faults.erase(it);
        return error;
    }
    return std::nullopt;
}

Result<std::vector<TransportEntry>, TransportError> MemoryTransport::list(std::string_view folder)
{
    std::lock_guard lock(m_mutex);
    if (auto fault = takeFault(Operation::list, folder))
        return unexpected(*fault);
    if (!folder.empty() && !isValidTransportPath(folder))
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(folder)});
    if (!folder.empty() && !m_folders.count(std::string(folder)))
        return unexpected(TransportError{TransportError::Kind::notFound, std::string(folder)});
    std::vector<TransportEntry> entries;
    // Direct children only: for "a/b", the folder "a/b/c" is listed as "c" (cut at offset 4),
    // while "a/b/c/d" has another parent and is left out.
    for (const auto &sub : m_folders)
        if (parentOf(sub) == folder)
            entries.push_back({sub.substr(folder.empty() ? 0 : folder.size() + 1), true, 0, {}});
    // The lookup with at() relies on writeNew and putFile recording a version for every file they
    // store.
    for (const auto &[path, bytes] : m_files)
        if (parentOf(path) == folder && !m_hidden.count(path))
            entries.push_back({path.substr(folder.empty() ? 0 : folder.size() + 1), false, bytes.size(),
                               std::to_string(m_versions.at(path))});
    return entries;
}

Result<std::string, TransportError> MemoryTransport::read(std::string_view file, std::size_t limit)
{
    std::lock_guard lock(m_mutex);
    if (auto fault = takeFault(Operation::read, file))
        return unexpected(*fault);
    if (!isValidTransportPath(file))
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(file)});
    auto found = m_files.find(std::string(file));
    // A hidden file cannot be read either, yet writeNew still finds its name taken.
    if (found == m_files.end() || m_hidden.count(found->first))
        return unexpected(TransportError{TransportError::Kind::notFound, std::string(file)});
    if (found->second.size() > limit)
        return unexpected(TransportError{TransportError::Kind::tooLarge, std::string(file)});
    return found->second;
}

Result<void, TransportError> MemoryTransport::writeNew(std::string_view file, std::string_view bytes)
{
    std::lock_guard lock(m_mutex);
    if (auto fault = takeFault(Operation::writeNew, file))
        return unexpected(*fault);
    if (!isValidTransportPath(file))
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(file)});
    const std::string parent = parentOf(file);
    if (!parent.empty() && !m_folders.count(parent))
        return unexpected(TransportError{TransportError::Kind::notFound, parent});
    if (m_files.count(std::string(file)) || m_folders.count(std::string(file)))
        return unexpected(TransportError{TransportError::Kind::alreadyExists, std::string(file)});
    // Charged after every other check, so a refused write costs nothing: with 10 left, 4 bytes
    // leave 6, and a following write of 7 fails and still leaves 6.
    if (m_quota) {
        if (*m_quota < bytes.size())
            return unexpected(TransportError{TransportError::Kind::full, "quota"});
        *m_quota -= bytes.size();
    }
    m_files.emplace(std::string(file), std::string(bytes));
    // The counter never goes back, so a path removed and written again is listed with a new tag.
    m_versions[std::string(file)] = ++m_writes;
    if (m_delayed)
        m_hidden.insert(std::string(file));
    return {};
}

Result<void, TransportError> MemoryTransport::remove(std::string_view path)
{
    std::lock_guard lock(m_mutex);
    if (auto fault = takeFault(Operation::remove, path))
        return unexpected(*fault);
    if (!isValidTransportPath(path))
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(path)});
    // Removing a path that does not exist succeeds, and removing a folder takes its whole subtree,
    // hidden files included.
    const std::string key(path);
    m_files.erase(key);
    m_hidden.erase(key);
    std::erase_if(m_files, [&](const auto &entry) { return isInside(entry.first, key); });
    std::erase_if(m_hidden, [&](const auto &entry) { return isInside(entry, key); });
    std::erase_if(m_folders, [&](const auto &entry) { return entry == key || isInside(entry, key); });
    return {};
}

Result<void, TransportError> MemoryTransport::makeFolder(std::string_view folder)
{
    std::lock_guard lock(m_mutex);
    if (auto fault = takeFault(Operation::makeFolder, folder))
        return unexpected(*fault);
    if (!isValidTransportPath(folder))
        return unexpected(TransportError{TransportError::Kind::invalid, std::string(folder)});
    const std::string parent = parentOf(folder);
    if (!parent.empty() && !m_folders.count(parent))
        return unexpected(TransportError{TransportError::Kind::notFound, parent});
    if (m_files.count(std::string(folder)))
        return unexpected(TransportError{TransportError::Kind::alreadyExists, std::string(folder)});
    // Making a folder that already exists succeeds, since inserting into the set again changes
    // nothing.
    m_folders.insert(std::string(folder));
    return {};
}

Result<std::optional<std::uint64_t>, TransportError> MemoryTransport::freeSpace()
{
    std::lock_guard lock(m_mutex);
    if (auto fault = takeFault(Operation::freeSpace, {}))
        return unexpected(*fault);
    return m_quota;
}

void MemoryTransport::failNext(Operation operation, TransportError error, int count, std::string pathPart)
{
    std::lock_guard lock(m_mutex);
    m_faults.push_back({operation, std::move(error), count, std::move(pathPart)});
}

void MemoryTransport::failAll(std::optional<TransportError> error)
{
    std::lock_guard lock(m_mutex);
    m_failAll = std::move(error);
}

void MemoryTransport::setDelayedVisibility(bool delayed)
{
    std::lock_guard lock(m_mutex);
    // Switching this off reveals nothing: files already hidden wait for release().
    m_delayed = delayed;
}

void MemoryTransport::release()
{
    std::lock_guard lock(m_mutex);
    m_hidden.clear();
}

void MemoryTransport::setQuota(std::optional<std::uint64_t> bytes)
{
    std::lock_guard lock(m_mutex);
    m_quota = bytes;
}

std::map<std::string, std::string> MemoryTransport::files() const
{
    std::lock_guard lock(m_mutex);
    return m_files;
}

void MemoryTransport::putFile(const std::string &path, std::string bytes)
{
    std::lock_guard lock(m_mutex);
    // Adds each missing ancestor, for "a/b/c" first "a/b" and then "a", because list refuses a
    // folder that is not in m_folders.
    for (std::string parent = parentOf(path); !parent.empty(); parent = parentOf(parent))
        m_folders.insert(parent);
    m_files[path] = std::move(bytes);
    m_versions[path] = ++m_writes;
}

std::size_t MemoryTransport::callCount(Operation operation) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_calls.find(operation);
    return found == m_calls.end() ? 0 : found->second;
}

} // namespace pelmar
