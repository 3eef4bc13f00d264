// QuickConnections: the recent connections opened without saving them in the library, newest
// first, at most 20, kept in a compact JSON file without passwords; the passwords that opened
// them stay in memory only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/uuid.h"
#include "core/library/connection_profile.h"

namespace pelmar {

class QuickConnections {
public:
    static constexpr std::size_t limit = 20;

    // Reads the file; a missing, unreadable or malformed file gives an empty list.
    explicit QuickConnections(std::filesystem::path file);

    const std::vector<ConnectionProfile> &items() const { return m_items; }
    const std::filesystem::path &file() const { return m_file; }

    // Stores the connection at the front and returns it as stored: an earlier record of the same
    // endpoint gives it its id and goes. Passwords, monitoring and sync are off on the record; a
    // given password is kept in memory for its id. With `keepsEarlierPassword` false (a connection
    // handed from outside) a password kept for the earlier record is forgotten unless one is given.
    ConnectionProfile remember(const ConnectionProfile &profile, const std::optional<std::string> &password,
                               bool keepsEarlierPassword = true);
    void remove(const Uuid &id);
    std::optional<ConnectionProfile> profile(const Uuid &id) const;
    std::optional<std::string> password(const Uuid &id) const;
    // Keeps in memory the password that opened the connection, replacing an earlier one.
    void setPassword(const Uuid &id, std::string password);
    void markConnected(const Uuid &id);
    // The list in memory stays right whatever happens; a failed write is kept in saveProblem()
    // (and cleared by the next one that succeeds), which writes the list whole.
    void save() const;
    const std::optional<std::string> &saveProblem() const { return m_saveProblem; }

    // Engine, host, effective port, user, database, file path and socket path (absent = empty).
    static bool sameEndpoint(const ConnectionProfile &a, const ConnectionProfile &b);

private:
    std::filesystem::path m_file;
    std::vector<ConnectionProfile> m_items;
    std::map<Uuid, std::string> m_passwords;
    mutable std::optional<std::string> m_saveProblem;
};

} // namespace pelmar
