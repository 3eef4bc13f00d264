// A DocumentSession held in memory for the MongoDB window's model tests: databases and collections
// as given, listings that can fail, every find and count recorded, and finds that can be held
// until the test lets them go (to overtake one reload by another).
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/session/document_session.h"

namespace pelmar::test {

class FakeDocumentSession final : public DocumentSession {
public:
    struct Find {
        std::string database, collection, filter, sort;
        std::int64_t skip = 0, limit = 0;
    };

    std::vector<std::string> databaseNames;
    std::map<std::string, std::vector<std::string>> collectionNames;
    std::set<std::string> failingListings;
    bool failDatabases = false;
    bool failCount = false;
    // Each find answers `limit` documents {_id: skip + i} up to `documentCount`.
    std::int64_t documentCount = 0;

    DatabaseEngine engine() const override { return DatabaseEngine::mongodb; }
    std::string serverVersion() override { return "7.0.0"; }
    SessionResult<void> ping() override { return {}; }
    void close() override {}

    SessionResult<std::vector<std::string>> listDatabases() override
    {
        if (failDatabases)
            return unexpected(SessionError(ConnectionError::network("Server non raggiungibile.")));
        return databaseNames;
    }
    SessionResult<std::vector<std::string>> listCollections(const std::string &database) override
    {
        if (failingListings.contains(database))
            return unexpected(SessionError(ConnectionError::network("Elenco non riuscito.")));
        return collectionNames[database];
    }
    SessionResult<std::vector<DocumentRow>> find(const std::string &database, const std::string &collection,
                                                 const std::string &filter, const std::string &sort,
                                                 std::int64_t skip, std::int64_t limit) override
    {
        std::unique_lock lock(m_mutex);
        const std::size_t number = finds.size();
        finds.push_back({database, collection, filter, sort, skip, limit});
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !held.contains(number); });
        std::vector<DocumentRow> rows;
        for (std::int64_t i = skip; i < std::min(documentCount, skip + limit); ++i) {
            DocumentRow row;
            row.idJSON = std::to_string(i);
            row.json = "{\n  \"_id\": " + std::to_string(i) + "\n}";
            row.fields["_id"] = std::to_string(i);
            row.fieldOrder = {"_id"};
            rows.push_back(std::move(row));
        }
        return rows;
    }
    SessionResult<std::int64_t> count(const std::string &, const std::string &, const std::string &) override
    {
        if (failCount)
            return unexpected(SessionError(ConnectionError::timeout()));
        return documentCount;
    }
    SessionResult<void> insert(const std::string &, const std::string &, const std::string &) override { return {}; }
    SessionResult<void> update(const std::string &, const std::string &, const std::string &,
                               const std::optional<std::string> &, const std::string &) override
    {
        return {};
    }
    SessionResult<void> deleteDocument(const std::string &, const std::string &, const std::string &) override
    {
        return {};
    }
    SessionResult<std::string> runCommand(const std::string &, const std::string &) override { return std::string("{}"); }
    SessionResult<std::vector<std::string>> listIndexes(const std::string &, const std::string &) override
    {
        return std::vector<std::string>{};
    }

    // Finds by their number from 0, held until released.
    void hold(std::size_t find)
    {
        std::lock_guard lock(m_mutex);
        held.insert(find);
    }
    void release(std::size_t find)
    {
        std::lock_guard lock(m_mutex);
        held.erase(find);
        m_changed.notify_all();
    }
    std::vector<Find> findsSoFar()
    {
        std::lock_guard lock(m_mutex);
        return finds;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Find> finds;
    std::set<std::size_t> held;
};

} // namespace pelmar::test
