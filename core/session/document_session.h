// DocumentSession: the contract of the MongoDB session. Documents, filters and sorts travel as
// MongoDB Extended JSON text. The rules of DatabaseSession apply: thread-safe, one request at a
// time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/document/document_row.h"
#include "core/session/database_session.h"

namespace pelmar {

class DocumentSession : public DatabaseSession {
public:
    // The failure of update() when no document has the given _id.
    static constexpr std::string_view documentGoneMessage =
        "Il documento non esiste più: forse è stato eliminato nel frattempo.";

    // The batch size asked of the server for a find: the limit, but at most 1000.
    static constexpr std::int64_t findBatchSize(std::int64_t limit) { return std::min<std::int64_t>(limit, 1000); }

    virtual SessionResult<std::vector<std::string>> listDatabases() = 0;
    virtual SessionResult<std::vector<std::string>> listCollections(const std::string &database) = 0;
    // An empty sort document means no sort.
    virtual SessionResult<std::vector<DocumentRow>> find(const std::string &database, const std::string &collection,
                                                         const std::string &filter, const std::string &sort,
                                                         std::int64_t skip, std::int64_t limit) = 0;
    virtual SessionResult<std::int64_t> count(const std::string &database, const std::string &collection,
                                              const std::string &filter) = 0;
    virtual SessionResult<void> insert(const std::string &database, const std::string &collection,
                                       const std::string &document) = 0;
    // Given the document's BSON bytes as read (DocumentRow::bson), only what the user changed is
    // written, each untouched field as stored and each changed number in its stored type, and
    // only while the stored document is still as read (else a failure says it changed); nothing
    // is sent when nothing changed, and a change of the _id is refused. Without them the edited
    // document replaces the stored one. Fails with documentGoneMessage when no document has that
    // _id.
    virtual SessionResult<void> update(const std::string &database, const std::string &collection,
                                       const std::string &idJSON, const std::optional<std::string> &stored,
                                       const std::string &document) = 0;
    // Deletes at most one document, by _id ("delete" of the document protocol).
    virtual SessionResult<void> deleteDocument(const std::string &database, const std::string &collection,
                                               const std::string &idJSON) = 0;
    // The server's reply document as Extended JSON; fails when the text is no valid document or
    // the server refuses.
    virtual SessionResult<std::string> runCommand(const std::string &database, const std::string &command) = 0;
    // One Extended JSON text per index description.
    virtual SessionResult<std::vector<std::string>> listIndexes(const std::string &database,
                                                                const std::string &collection) = 0;
};

} // namespace pelmar
