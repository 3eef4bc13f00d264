// The Redis window's state and operations: listing, value loading, guarded writes and the console.
#include "app/redis/redis_workspace_model.h"

#include <algorithm>
#include <charconv>

#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/redis/redis_console_line.h"
#include "app/workspace/write_guard.h"
#include "core/base/ascii.h"
#include "core/base/unicode.h"
#include "core/redis/redis_text.h"
#include "core/safety/redis_command_safety.h"

namespace pelmar::app {

namespace {

// Turns a session's error into the text the window shows, so that a failed listing, read, write or
// console command words the same error alike.
QString sessionText(const SessionError &error)
{
    return QString::fromStdString(errorMessage(error));
}

// The order of the key list: by the sort key computed beforehand, then by bytes. scanPage() sorts
// each batch with it and mergeBatch() merges with it; both must go on using the same order,
// because a merge of ranges sorted differently leaves the list unsorted.
bool orderedBefore(const ListedRedisKey &left, const ListedRedisKey &right)
{
    // The key's bytes break ties, so that the order is total.
    if (left.sortKey != right.sortKey)
        return left.sortKey < right.sortKey;
    return left.info.key < right.info.key;
}

// What the scanning task hands back to the model. `cursor` is filled in only when the task ran to
// its normal end; with `stopped` or `error` set it stays empty and must not be stored as the place
// to go on from.
struct ScanPages {
    std::string cursor;
    std::vector<std::string> keys;
    std::optional<SessionError> error;
    bool stopped = false;
};

} // namespace

// Only takes its parts and reads nothing: load() starts the first listing. `guard` may be null;
// the model then still lists and reads, but writeAs() refuses each write.
RedisWorkspaceModel::RedisWorkspaceModel(std::shared_ptr<KeyValueSession> session, ConnectionProfile profile,
                                         WriteGuard *guard, QObject *parent)
    : QObject(parent), m_session(std::move(session)), m_profile(std::move(profile)), m_guard(guard)
{
}

RedisWorkspaceModel::~RedisWorkspaceModel() = default;

bool RedisWorkspaceModel::isReadOnly() const
{
    // The guard's profile comes first when there is a guard; the model's own copy of the profile
    // is the fallback. Operations ask again each time instead of keeping the answer.
    return m_guard ? m_guard->profile().isReadOnly : m_profile.isReadOnly;
}

QString RedisWorkspaceModel::displayText(const std::string &bytes)
{
    return qText(RedisText::display(bytes));
}

// Tells whether text shown in an editable field can be turned back into the same bytes.
// saveString() and rename() depend on it: a value or name that fails the test is shown in another
// form, and writing that form back would change the data.
bool RedisWorkspaceModel::isPlainText(const std::string &bytes)
{
    // display() gives the bytes themselves exactly when they are UTF-8 without control characters.
    return isValidUTF8(bytes) && RedisText::display(bytes) == bytes;
}

// Computed once per key in the scanning task and kept beside it in ListedRedisKey, so that sorting
// and merging compare ready strings instead of converting both keys at each comparison.
std::string RedisWorkspaceModel::sortKeyOf(const std::string &key)
{
    return standardSortKey(RedisText::display(key));
}

void RedisWorkspaceModel::setError(std::optional<QString> error)
{
    // Cleared before the comparison below, not after it: when a write fails with the very text a
    // listing failed with, the message now belongs to the write, and the next page that arrives
    // must not clear it.
    m_errorIsListing = false;
    if (m_error == error)
        return;
    m_error = std::move(error);
    emit changed();
}

void RedisWorkspaceModel::clearError()
{
    setError(std::nullopt);
}

// The flag is set after setError(), which resets it; the other way round, clearListingError()
// would never find a listing's error to clear.
void RedisWorkspaceModel::setListingError(const QString &error)
{
    setError(error);
    m_errorIsListing = true;
}

void RedisWorkspaceModel::clearListingError()
{
    // A page that arrives clears the listing's own failure, never a write's refusal shown meanwhile.
    if (m_errorIsListing)
        setError(std::nullopt);
}

// Stores the pattern without listing anything. scanPage() reads it when a scan starts, so the list
// follows the new pattern only once a scan is asked for.
void RedisWorkspaceModel::setPattern(const QString &pattern)
{
    if (pattern == m_pattern)
        return;
    m_pattern = pattern;
    emit changed();
}

void RedisWorkspaceModel::setShowConsole(bool shown)
{
    if (shown == m_showConsole)
        return;
    m_showConsole = shown;
    emit changed();
}

// The pointer leads into m_keys and holds only until the list next changes; whoever needs the key
// or its type beyond that must copy them, as readValue() does for its task. Null when nothing is
// selected or the selected key is not listed.
const RedisKeyInfo *RedisWorkspaceModel::selectedInfo() const
{
    const int row = selectedRow();
    return row < 0 ? nullptr : &m_keys[static_cast<std::size_t>(row)].info;
}

// Must follow each change to m_keys, in its entries or in their order: the new revision is what
// makes selectedRow() drop its cached row. It goes up before the signal, so that a view asking
// during keysChanged() already gets the new row.
void RedisWorkspaceModel::keysEdited()
{
    ++m_keysRevision;
    emit keysChanged();
}

int RedisWorkspaceModel::selectedRow() const
{
    // A selected key may be missing from the list, for example after a rename until the new
    // listing reaches it. The set answers that at once, without walking the list.
    if (!m_selectedKey || !m_listed.contains(*m_selectedKey))
        return -1;
    // The views ask on every redraw; the list is searched again only after it or the selection changed.
    if (m_rowCache.revision == m_keysRevision && m_rowCache.key == m_selectedKey)
        return m_rowCache.row;
    int row = -1;
    for (std::size_t i = 0; i < m_keys.size(); ++i)
        if (m_keys[i].info.key == *m_selectedKey) {
            row = static_cast<int>(i);
            break;
        }
    m_rowCache = {m_keysRevision, m_selectedKey, row};
    return row;
}

// The value held may still be that of the key selected before, while the new one loads. Comparing
// m_valueKey with the selection hides it, so that one key's value never appears under another's
// name.
const RedisValue *RedisWorkspaceModel::shownValue() const
{
    if (!m_value || !m_selectedKey || m_valueKey != m_selectedKey)
        return nullptr;
    return &*m_value;
}

void RedisWorkspaceModel::setSelectedKey(const std::optional<std::string> &key)
{
    if (key == m_selectedKey)
        return;
    m_selectedKey = key;
    // Announced before the value is asked for: views can show the new key's header at once, while
    // shownValue() gives nothing until that key's own value has arrived.
    emit selectionChanged();
    loadValue();
}

void RedisWorkspaceModel::load()
{
    m_database = m_session->currentDatabase();
    // Kept between 1 and listedDatabaseLimit whatever the session reports: a count of 0 still
    // gives one database to choose, and a very large one does not make an endless list.
    m_databaseCount = std::clamp(m_session->databaseCount(), 1, listedDatabaseLimit);
    // The list counts as scanning from the start, so that it never shows "empty" before its first page.
    ++m_scans;
    emit changed();
    readKeyCounts([this] {
        // Gives back the count taken in load(). It comes after readKeyCounts() has emitted
        // changed(), so that redraw still sees a scan running; scan() then takes a count of its
        // own.
        --m_scans;
        scan(true);
    });
}

// Reads the number of keys of each database and then runs `done`, if there is one. `done` runs
// after a failure too, so a server that refuses the counts still gets its keys listed.
void RedisWorkspaceModel::readKeyCounts(std::function<void()> done)
{
    auto session = m_session;
    runTask(
        this, [session] { return session->keyCounts(); },
        [this, done = std::move(done)](SessionResult<std::map<int, std::int64_t>> counts) {
            // Without counts the list shows no badges; that is not worth a message.
            m_keyspace = counts ? std::move(*counts) : std::map<int, std::int64_t>{};
            emit changed();
            if (done)
                done();
        });
}

void RedisWorkspaceModel::refresh()
{
    // The same database and pattern: the keys shown stay until the new listing's first page.
    readKeyCounts([this] { relist(true); });
}

// Switches the session first and touches the model only once that succeeded: after a refusal the
// old database, its keys and the selection stay as they were. On success the selection is dropped,
// since the same name in another database is another key.
void RedisWorkspaceModel::selectDatabase(int database)
{
    auto session = m_session;
    runTask(
        this, [session, database] { return session->select(database); },
        [this, database](SessionResult<void> selected) {
            if (!selected) {
                setError(sessionText(selected.error()));
                emit changed();
                return;
            }
            m_database = database;
            m_selectedKey.reset();
            m_value.reset();
            m_valueKey.reset();
            // A value still on its way was read in the other database.
            ++m_valueLoad;
            m_loadingValue = false;
            emit changed();
            emit selectionChanged();
            emit valueChanged();
            scan(true);
        });
}

// With `reset` the listing starts again from an empty list; without it the current listing goes on
// from m_cursor and adds more keys.
void RedisWorkspaceModel::scan(bool reset, std::function<void()> done)
{
    if (reset)
        relist(false, std::move(done));
    else
        scanPage(std::move(done));
}

// Starts a new listing. The higher m_listing makes replies still on their way for the old one
// recognisable, so they add nothing. With `keepShown` the old keys stay until the first page
// arrives; otherwise the list is emptied at once.
void RedisWorkspaceModel::relist(bool keepShown, std::function<void()> done)
{
    ++m_listing;
    // "0" is the cursor that starts a SCAN, and also the one the server returns when the iteration
    // is complete.
    m_cursor.assign(1, '0');
    m_listingProblem.reset();
    if (keepShown) {
        m_replaceOnPage = m_listing;
    } else {
        // Zero withdraws a replacement that an earlier refresh may have left pending.
        m_replaceOnPage = 0;
        m_keys.clear();
        m_listed.clear();
        keysEdited();
    }
    scanPage(std::move(done));
}

// Records why the list is incomplete, beside the general error message. The same reason twice
// emits nothing, so repeated failures cause no needless redraws.
void RedisWorkspaceModel::listingFailed(const QString &why)
{
    if (m_listingProblem == why)
        return;
    m_listingProblem = why;
    emit changed();
}

// Reads one batch in two tasks: the first collects key names, the second fetches their types and
// TTLs and sorts them. Each way out goes through finishScan(), which lowers m_scans again. `done`
// therefore means that the scan ended, not that it succeeded or that the key a caller waits for
// was listed.
void RedisWorkspaceModel::scanPage(std::function<void()> done)
{
    ++m_scans;
    emit changed();
    // The task works on copies of the listing number, cursor, pattern and stop token, since the
    // model may move to another listing or pattern while it runs.
    const int listing = m_listing;
    const std::string start = m_cursor;
    const std::string match = m_pattern.isEmpty() ? std::string("*") : stdText(m_pattern);
    const std::stop_token stop = m_scanStop.get_token();
    auto session = m_session;
    runTask(
        this,
        [session, start, match, stop] {
            ScanPages pages;
            std::string cursor = start;
            // A server whose cursor never ends with pages that hold nothing must not keep the scan
            // going for good: a call sends at most scanRequestLimit requests, and the next call
            // (more keys asked for) goes on from where it stopped.
            std::size_t requests = 0;
            // The test comes at the end because the first request carries the cursor "0", which
            // would otherwise read as already finished.
            do {
                if (stop.stop_requested()) {
                    pages.stopped = true;
                    return pages;
                }
                auto page = session->scan(cursor, match, scanPageSize, stop);
                if (!page) {
                    pages.stopped = stop.stop_requested();
                    pages.error = page.error();
                    return pages;
                }
                cursor = page->cursor;
                for (auto &key : page->keys)
                    pages.keys.push_back(std::move(key));
            } while (cursor != "0" && pages.keys.size() < scanBatchMinimum && ++requests < scanRequestLimit);
            pages.cursor = cursor;
            return pages;
        },
        [this, listing, stop, done = std::move(done)](ScanPages pages) mutable {
            // A newer listing has taken over: these keys belong to another pattern, database or
            // refresh. The scan is still counted off and its `done` still runs.
            if (listing != m_listing)
                return finishScan(done);
            // A stopped scan adds nothing and keeps the cursor it started from, so that no key it
            // had read past goes unlisted.
            if (pages.stopped || stop.stop_requested()) {
                listingFailed(tr("Elenco interrotto: sono mostrate solo le chiavi lette fin qui."));
                return finishScan(done);
            }
            // Keys gathered before the error are dropped and m_cursor stays where it was, so the
            // next call reads the same pages again instead of skipping them.
            if (pages.error) {
                setListingError(sessionText(*pages.error));
                listingFailed(tr("Elenco delle chiavi non riuscito: ") + sessionText(*pages.error));
                return finishScan(done);
            }
            // The first page of a refresh replaces the keys it kept in sight.
            if (m_replaceOnPage == listing) {
                m_replaceOnPage = 0;
                m_keys.clear();
                m_listed.clear();
                keysEdited();
            }
            // Keys listed before, and repeats within the batch, are dropped.
            std::vector<std::string> fresh;
            // SCAN may return a key more than once. For a batch a, b, a with b already listed,
            // only one a goes on to the second task.
            std::unordered_set<std::string> inBatch;
            for (auto &key : pages.keys)
                if (!m_listed.contains(key) && inBatch.insert(key).second)
                    fresh.push_back(std::move(key));
            if (fresh.empty()) {
                // A batch with nothing new still moves the cursor forward; otherwise the next call
                // would read the same pages again and never get past them.
                m_cursor = pages.cursor;
                clearListingError();
                if (m_listingProblem) {
                    m_listingProblem.reset();
                    emit changed();
                }
                return finishScan(done);
            }
            auto session = m_session;
            runTask(
                this,
                [session, stop, fresh = std::move(fresh)]() -> SessionResult<std::vector<ListedRedisKey>> {
                    auto infos = session->keyInfo(fresh, stop);
                    if (!infos)
                        return unexpected(std::move(infos).error());
                    std::vector<ListedRedisKey> batch;
                    batch.reserve(infos->size());
                    for (auto &info : *infos) {
                        std::string sortKey = sortKeyOf(info.key);
                        batch.push_back({std::move(info), std::move(sortKey)});
                    }
                    // mergeBatch() needs a sorted batch; sorting it in the task keeps that work
                    // away from the interface.
                    std::sort(batch.begin(), batch.end(), orderedBefore);
                    return batch;
                },
                [this, listing, stop, cursor = std::move(pages.cursor),
                 done = std::move(done)](SessionResult<std::vector<ListedRedisKey>> batch) mutable {
                    // Checked again because the listing may have been replaced or stopped while
                    // the details were read.
                    if (listing != m_listing)
                        return finishScan(done);
                    if (stop.stop_requested()) {
                        listingFailed(tr("Elenco interrotto: sono mostrate solo le chiavi lette fin qui."));
                        return finishScan(done);
                    }
                    if (!batch) {
                        setListingError(sessionText(batch.error()));
                        listingFailed(tr("Elenco delle chiavi non riuscito: ") + sessionText(batch.error()));
                        return finishScan(done);
                    }
                    // The cursor moves only now that the details are here. Had it moved after the
                    // first task, a failure in the second would have left those keys unlisted for
                    // the rest of this listing.
                    m_cursor = std::move(cursor);
                    mergeBatch(std::move(*batch));
                    clearListingError();
                    if (m_listingProblem) {
                        m_listingProblem.reset();
                        emit changed();
                    }
                    finishScan(done);
                });
        });
}

// Stops each scan that holds a token of the current source. A stop source cannot be reset once
// stopped, so a new one replaces it; without that, later scans would stop before their first
// request.
void RedisWorkspaceModel::stopScan()
{
    if (m_scans == 0)
        return;
    m_scanStop.request_stop();
    // Scans started from now on have a stop of their own.
    m_scanStop = std::stop_source();
}

// `batch` must be sorted by orderedBefore. Dropping entries keeps the order of the rest, so the
// filter below does not disturb it.
void RedisWorkspaceModel::mergeBatch(std::vector<ListedRedisKey> batch)
{
    // A key may have been listed by a scan that ran meanwhile.
    std::erase_if(batch, [this](const ListedRedisKey &entry) { return m_listed.contains(entry.info.key); });
    // The names are copied into the set before the entries are moved into the list; afterwards the
    // moved strings could no longer be relied on.
    for (const auto &entry : batch)
        m_listed.insert(entry.info.key);
    // The old size marks where the new half begins. With 100 keys listed and 20 arriving it is
    // 100, and the merge joins positions 0 to 99 with 100 to 119.
    const auto middle = static_cast<std::ptrdiff_t>(m_keys.size());
    m_keys.insert(m_keys.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    // Both halves are sorted: a merge keeps the cost linear in the list, not n log n per batch.
    std::inplace_merge(m_keys.begin(), m_keys.begin() + middle, m_keys.end(), orderedBefore);
    keysEdited();
}

// The single way out of a scan. The count goes down before `done` runs, so a scan started by
// `done` is counted separately.
void RedisWorkspaceModel::finishScan(std::function<void()> &done)
{
    --m_scans;
    emit changed();
    if (done)
        done();
}

void RedisWorkspaceModel::loadValue()
{
    const RedisKeyInfo *info = selectedInfo();
    // No selection, or a selected key that is not listed, leaves no type to read by. The value is
    // cleared, and the raised load number makes a read still running discard its result.
    if (!info) {
        ++m_valueLoad;
        m_loadingValue = false;
        m_value.reset();
        m_valueKey.reset();
        emit valueChanged();
        return;
    }
    readValue(*info, false);
}

// Reads a string again without the size bound of the ordinary read. This is also what makes a
// partly read string editable, since saveString() refuses a value whose `wholeSize` is set.
void RedisWorkspaceModel::loadWholeValue()
{
    if (const RedisKeyInfo *info = selectedInfo(); info && info->type == RedisKeyType::string)
        readValue(*info, true);
}

// Loads the value together with the fingerprint that writeRead() later compares with. The number
// taken here identifies the load: only the latest one may change the model, whatever order the
// replies come back in.
void RedisWorkspaceModel::readValue(const RedisKeyInfo &info, bool whole)
{
    const int load = ++m_valueLoad;
    m_loadingValue = true;
    emit valueChanged();
    const std::string key = info.key;
    const RedisKeyType type = info.type;
    auto session = m_session;
    struct Read {
        SessionResult<RedisValue> value;
        std::optional<std::string> fingerprint;
    };
    runTask(
        this,
        [session, key, type, whole] {
            // The key's fingerprint before and after the read: the same twice, it is what the value
            // shown was read from, and what a write compares with.
            const auto fingerprint = [&]() -> std::optional<std::string> {
                auto reply = session->command({"EVAL", std::string(fingerprintScript), "1", key});
                // An error, a reply of another kind or a null leaves the fingerprint unknown. The
                // value can still be shown, but writeRead() refuses to write over it.
                if (!reply || reply->kind() != RedisReply::Kind::bulk || reply->isNull())
                    return std::nullopt;
                return reply->payload();
            };
            const auto before = fingerprint();
            Read read{whole ? session->wholeString(key) : session->value(key, type, valueElementLimit), std::nullopt};
            // If the key changes between the two calls, say from A to B, neither is kept: the
            // value could belong to either state. When the first call failed, the second is not
            // sent.
            if (before && fingerprint() == before)
                read.fingerprint = before;
            return read;
        },
        [this, load, key](Read read) {
            // A newer load (another key, or the same key again) answers for the selection.
            if (load != m_valueLoad)
                return;
            m_loadingValue = false;
            // After a failed read the value, its key and its fingerprint stay together as they
            // were. If they belong to another key, shownValue() goes on hiding them.
            if (!read.value)
                setError(sessionText(read.value.error()));
            else if (m_selectedKey == key) {
                m_value = std::move(*read.value);
                m_valueKey = key;
                m_valueFingerprint = std::move(read.fingerprint);
            }
            emit valueChanged();
        });
}

// The text the write guard shows: the first three words, each cut to guardTextLimit characters.
// SET k v KEEPTTL reads as "SET k v", and a long value does not fill the dialog.
QString RedisWorkspaceModel::guardText(const Command &command)
{
    QStringList parts;
    for (std::size_t i = 0; i < command.size() && i < 3; ++i)
        parts.append(displayText(command[i]).left(guardTextLimit));
    return parts.join(QLatin1Char(' '));
}

// Decides whether a reply that arrived without a session error means that nothing was written, and
// gives the message for it; no message means the write counts as done. `command` is the plain
// command even when a script carried it, because the meaning of a 0 depends on the command.
std::optional<QString> RedisWorkspaceModel::writeRefusal(const Command &command, const RedisReply &reply)
{
    switch (reply.kind()) {
    case RedisReply::Kind::error: {
        // A script's refusal comes with the place in the script appended: the refusal is what reads.
        std::string text = reply.payload();
        // Only the part before the marker is kept: "X script: Y" becomes "X".
        if (const auto at = text.find(" script: "); at != std::string::npos)
            text.resize(at);
        return qText(text);
    }
    case RedisReply::Kind::status:
        // A command queued inside a transaction has not run: it is not written.
        if (reply.payload() == "QUEUED")
            return tr("Il server ha messo il comando in coda in una transazione senza eseguirlo: niente è stato "
                      "scritto.");
        return std::nullopt;
    // Only commands for which 0 means that nothing happened are listed. PERSIST is not among them:
    // it also answers 0 for a key that had no expiry, which is the state asked for.
    case RedisReply::Kind::integer:
        if (!command.empty() && command[0] == "RENAMENX" && reply.integerPayload() == 0)
            return tr("Esiste già una chiave con questo nome: niente è stato rinominato.");
        if (!command.empty() && (command[0] == "UNLINK" || command[0] == "DEL") && reply.integerPayload() == 0)
            return tr("La chiave non esiste più: niente è stato eliminato.");
        if (!command.empty() && (command[0] == "EXPIRE" || command[0] == "PEXPIRE") && reply.integerPayload() == 0)
            return tr("La chiave non esiste più: la scadenza non è stata cambiata.");
        return std::nullopt;
    case RedisReply::Kind::bulk:
        // SET with NX answers null when the key exists. The fourth word is where createKey() puts
        // NX; saveString() has KEEPTTL there.
        if (reply.isNull() && command.size() >= 4 && command[3] == "NX")
            return tr("Esiste già una chiave con questo nome: niente è stato scritto.");
        return std::nullopt;
    case RedisReply::Kind::array: return std::nullopt;
    }
    return std::nullopt;
}

void RedisWorkspaceModel::write(Command command, std::function<void(bool)> done)
{
    QString shown = guardText(command);
    writeAs(std::move(command), std::move(shown), std::move(done));
}

// The common path of the writes made from the panes: guard, session, then a reading of the reply.
// `shown` is what the user confirms, `command` what is sent and `judged` the command the reply is
// read as, the sent one by default. `done` gets true only when the reply is no refusal.
void RedisWorkspaceModel::writeAs(Command command, const QString &shown, std::function<void(bool)> done,
                                  std::optional<Command> judged)
{
    if (!m_guard)
        return done(false);
    QPointer<RedisWorkspaceModel> self(this);
    // Copied here because `command` is moved into the callback below.
    if (!judged)
        judged = command;
    m_guard->check(shown, std::nullopt,
                   [self, command = std::move(command), judged = std::move(*judged),
                    done = std::move(done)](bool allowed) mutable {
                       // The guard may answer after the window has closed. Nothing is sent then,
                       // and `done` is not called.
                       if (!self)
                           return;
                       if (!allowed)
                           return done(false);
                       auto session = self->m_session;
                       runTask(
                           self.data(), [session, command] { return session->command(command); },
                           [self, judged, done = std::move(done)](SessionResult<RedisReply> reply) {
                               if (!reply) {
                                   self->setError(sessionText(reply.error()));
                                   return done(false);
                               }
                               if (auto refusal = writeRefusal(judged, *reply)) {
                                   self->setError(std::move(refusal));
                                   return done(false);
                               }
                               done(true);
                           });
                   });
}

// Writes only if the key is still what the user was shown: the command is wrapped in a script that
// also receives the fingerprint of the last read. The key must be the command's second word. Both
// refusals here happen before anything is sent.
void RedisWorkspaceModel::writeRead(Command command, std::function<void(bool)> done)
{
    // Only over what was read: the value shown is the selected key's, and its fingerprint is known.
    if (!m_selectedKey || m_valueKey != m_selectedKey || command.size() < 2 || command[1] != *m_selectedKey) {
        setError(tr("Il valore della chiave non è ancora stato letto: niente è stato scritto."));
        return done(false);
    }
    if (!m_valueFingerprint) {
        setError(tr("Non è stato possibile leggere lo stato della chiave per controllare che nessuno l'abbia "
                    "cambiata: niente è stato scritto. Ricaricala e riprova."));
        return done(false);
    }
    // Taken from the plain command, so the user confirms the SET or RENAMENX and not the text of a
    // script.
    const QString shown = guardText(command);
    Command sent;
    // A rename touches two keys, and EVAL must be told of both: the count is 2, followed by the
    // old name, the new name and the fingerprint.
    if (command[0] == "RENAMENX" && command.size() == 3)
        sent = {"EVAL", std::string(guardedRenameScript), "2", command[1], command[2], *m_valueFingerprint};
    else {
        // The key goes in the script's key list and is left out of the arguments. SET k v KEEPTTL
        // is sent as EVAL, script, 1, k, fingerprint, SET, v, KEEPTTL. Copying from the third word
        // on relies on the size check above.
        sent = {"EVAL", std::string(guardedWriteScript), "1", command[1], *m_valueFingerprint, command[0]};
        sent.insert(sent.end(), command.begin() + 2, command.end());
    }
    writeAs(std::move(sent), shown, std::move(done), std::move(command));
}

void RedisWorkspaceModel::saveString(const QString &text)
{
    // The editor shows the value of valueKey: only that key, while it is the selected one, is written.
    if (!m_selectedKey || isReadOnly() || m_valueKey != m_selectedKey)
        return;
    if (m_value) {
        // Nor a binary value, nor one read only in part, nor a key that no longer exists.
        const auto *string = std::get_if<RedisValue::String>(&m_value->value);
        if (!string || !isPlainText(string->bytes) || string->wholeSize)
            return;
    }
    const std::string key = *m_selectedKey;
    ++m_saving;
    emit changed();
    // KEEPTTL is needed because a plain SET removes the key's expiry; saving a text must not make
    // a temporary key permanent.
    writeRead({"SET", key, stdText(text), "KEEPTTL"}, [this, key](bool written) {
        --m_saving;
        emit changed();
        // Reading again also renews the fingerprint, which the save has made out of date. If
        // another key was selected meanwhile, its value is left alone.
        if (written && m_selectedKey == key)
            loadValue();
    });
}

QString RedisWorkspaceModel::ttlRuleText()
{
    return tr("Il TTL è un numero di secondi maggiore di zero (vuoto: nessuna scadenza). Per eliminare la chiave "
              "usa Elimina.");
}

// Reads the TTL field into seconds, a problem, or neither for a blank field, which means no
// expiry. " +60 " gives 60; "0", "-5", "1.5" and "12x" give the rule text.
RedisWorkspaceModel::TTLReading RedisWorkspaceModel::readTTL(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    // Line breaks do not count as blanks: a pasted "60" followed by a newline is reported as a
    // problem, not trimmed.
    const auto blank = [](QChar c) {
        return c.isSpace() && c != QLatin1Char('\n') && c != QLatin1Char('\r') && c != QChar(0x2028) &&
               c != QChar(0x2029) && c != QChar(0x85) && c != QChar(0x0B) && c != QChar(0x0C);
    };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    const std::string trimmed = stdText(text.mid(start, end - start));
    if (trimmed.empty())
        return {};
    std::string_view digits = trimmed;
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a plus.
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Checked separately because from_chars stops at the first character that is not a digit and
    // would read "12x" as 12.
    const bool onlyDigits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::int64_t seconds = 0;
    // A number too large for 64 bits is reported by from_chars as an error and gets the same rule
    // text as any other bad input.
    if (!onlyDigits || negative ||
        std::from_chars(digits.data(), digits.data() + digits.size(), seconds).ec != std::errc() || seconds < 1)
        return {std::nullopt, ttlRuleText()};
    return {seconds, std::nullopt};
}

void RedisWorkspaceModel::setTTL(const QString &text)
{
    const TTLReading reading = readTTL(text);
    if (reading.problem)
        return setError(reading.problem);
    applyTTL(reading.seconds);
}

void RedisWorkspaceModel::applyTTL(std::optional<std::int64_t> seconds)
{
    if (!m_selectedKey || isReadOnly())
        return;
    const std::string key = *m_selectedKey;
    // No seconds means that the expiry is removed, with PERSIST; a number sets a new one counted
    // from now.
    Command command = seconds ? Command{"EXPIRE", key, std::to_string(*seconds)} : Command{"PERSIST", key};
    writeRead(std::move(command), [this](bool written) {
        if (written)
            refreshSelectedInfo();
    });
}

// Reads one key's type and TTL again without a new listing. Its name has not changed, so the entry
// keeps its sort key and its place. A failure changes nothing on screen.
void RedisWorkspaceModel::refreshSelectedInfo()
{
    if (!m_selectedKey)
        return;
    const std::string key = *m_selectedKey;
    auto session = m_session;
    runTask(
        this, [session, key] { return session->keyInfo({key}); },
        [this, key](SessionResult<std::vector<RedisKeyInfo>> infos) {
            if (!infos || infos->empty())
                return;
            // Found by name once the reply is here, since the list may have been reordered or the
            // key removed meanwhile.
            for (auto &entry : m_keys)
                if (entry.info.key == key) {
                    entry.info.type = infos->front().type;
                    entry.info.ttl = infos->front().ttl;
                    keysEdited();
                    return;
                }
        });
}

void RedisWorkspaceModel::rename(const QString &name)
{
    // A key whose name is not plain text cannot be renamed here: the field shows a display form,
    // not the bytes. The unchanged name is also let go without a command.
    if (!m_selectedKey || isReadOnly() || name.isEmpty() || !isPlainText(*m_selectedKey) ||
        name == displayText(*m_selectedKey))
        return;
    const std::string target = stdText(name);
    writeRead({"RENAMENX", *m_selectedKey, target}, [this, target](bool written) {
        if (!written)
            return;
        // The new name is selected before the listing that can contain it, so the value is first
        // cleared. The second load, after the rescan, finds the key's type and reads it.
        setSelectedKey(target);
        scan(true, [this] { loadValue(); });
    });
}

// Takes the key out of both the set and the list, which must always hold the same keys. `key` must
// not refer to a string inside either of them, because it is used again after the first erase.
void RedisWorkspaceModel::removeListed(const std::string &key)
{
    m_listed.erase(key);
    std::erase_if(m_keys, [&key](const ListedRedisKey &entry) { return entry.info.key == key; });
    keysEdited();
}

void RedisWorkspaceModel::deleteSelected()
{
    if (!m_selectedKey || isReadOnly())
        return;
    const std::string key = *m_selectedKey;
    writeRead({"UNLINK", key}, [this, key](bool written) {
        if (!written)
            return;
        removeListed(key);
        // The selection may have moved while the confirmation was open; only the deleted key is
        // deselected.
        if (m_selectedKey == key)
            setSelectedKey(std::nullopt);
        readKeyCounts();
    });
}

// Makes a key with one first element and leaves an existing key alone: a string through SET with
// NX, the other types through a script. A sorted set's element gets the score 0, a hash's value
// the field "campo".
void RedisWorkspaceModel::createKey(const QString &name, RedisKeyType type, const QString &value,
                                    std::function<void(bool)> done)
{
    const std::string key = stdText(name);
    const std::string element = stdText(value);
    Command command;
    switch (type) {
    case RedisKeyType::list: command = {"RPUSH", key, element}; break;
    case RedisKeyType::set: command = {"SADD", key, element}; break;
    case RedisKeyType::zset: command = {"ZADD", key, "0", element}; break;
    case RedisKeyType::hash: command = {"HSET", key, "campo", element}; break;
    default: command = {"SET", key, element, "NX"}; break;
    }
    const QString shown = guardText(command);
    if (type != RedisKeyType::string && !command.empty()) {
        // These commands add to a key that exists: the check and the write go in one script, so
        // that no key made meanwhile is changed.
        Command script{"EVAL", std::string(newKeyScript), "1", key, command[0]};
        // The key moves into the script's key list: RPUSH k v is sent as EVAL, script, 1, k,
        // RPUSH, v.
        script.insert(script.end(), command.begin() + 2, command.end());
        command = std::move(script);
    }
    ++m_creating;
    emit changed();
    writeAs(std::move(command), shown, [this, key, done = std::move(done)](bool written) mutable {
        if (!written) {
            --m_creating;
            emit changed();
            return done(false);
        }
        scan(true, [this, key, done = std::move(done)] {
            --m_creating;
            emit changed();
            // setSelectedKey() does nothing for the key already selected, as when a selected key
            // that had vanished is made again. Emptying the selection first makes sure that the
            // signal is sent and the value is read.
            m_selectedKey.reset();
            setSelectedKey(key);
            readKeyCounts();
            done(true);
        });
    });
}

void RedisWorkspaceModel::appendConsole(const QString &command, const QString &output, bool isError)
{
    m_console.push_back({Uuid::random(), command, output, isError});
    emit consoleChanged();
}

// Renders a reply within two bounds: a number of elements, then a number of bytes for the text
// that results.
std::string RedisWorkspaceModel::consoleText(const RedisReply &reply)
{
    std::string text = RedisText::render(reply, {}, consoleElementLimit);
    if (text.size() <= consoleTextLimit)
        return text;
    const std::size_t whole = text.size();
    std::size_t cut = consoleTextLimit;
    // Moves the cut back to the start of a UTF-8 character, since continuation bytes have the form
    // 10xxxxxx. If the limit falls on the second byte of "è" (C3 A8), the cut goes back to C3 and
    // the whole letter is left out.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut;
    text.resize(cut);
    return text + "\n(risposta di " + std::to_string(whole) + " byte, mostrata in parte)";
}

// Runs a typed line in stages: refused commands first, then reads sent straight away, then writes,
// which need a connection that is not read-only and the guard's consent. Each refusal is added to
// the console as an error under the line that caused it.
void RedisWorkspaceModel::runConsole(const QString &line)
{
    const Command words = consoleWords(splitConsoleLine(line));
    if (words.empty())
        return;
    if (auto refusal = consoleRefusal(words))
        return appendConsole(line, *refusal, true);
    QPointer<RedisWorkspaceModel> self(this);
    // Holds copies of the line and its words, because for a write it runs only after the guard has
    // answered, when this call has long returned.
    const auto send = [self, line, words] {
        if (!self)
            return;
        auto session = self->m_session;
        ++self->m_consoleRunning;
        emit self->changed();
        // The reply is rendered off the GUI thread, and bounded: KEYS * of a million keys shows
        // its first elements and how many more there are.
        struct Rendered {
            std::string text;
            bool isError = false;
        };
        runTask(
            self.data(),
            [session, words]() -> SessionResult<Rendered> {
                // No more of each array is kept while the reply is read than the console shows.
                auto reply = session->command(words, consoleElementLimit);
                if (!reply)
                    return unexpected(std::move(reply).error());
                return Rendered{consoleText(*reply), reply->kind() == RedisReply::Kind::error};
            },
            [self, line, words](SessionResult<Rendered> reply) {
                --self->m_consoleRunning;
                emit self->changed();
                if (!reply)
                    return self->appendConsole(line, sessionText(reply.error()), true);
                self->appendConsole(line, qText(reply->text), reply->isError);
                // SELECT typed here moves the session the panes share, so the model must follow it
                // or the list would show one database while writes went to another. The database
                // is read back from the session, not from the typed number, which also covers a
                // SELECT the server refused.
                if (asciiUppercased(words.front()) == "SELECT") {
                    const int before = self->m_database;
                    self->m_database = self->m_session->currentDatabase();
                    emit self->changed();
                    if (self->m_database == before)
                        return self->scan(true);
                    // The selection stays, but a value read in the other database is not its value:
                    // it is read again once the new database's keys are listed.
                    ++self->m_valueLoad;
                    self->m_loadingValue = false;
                    self->m_valueKey.reset();
                    emit self->valueChanged();
                    self->scan(true, [self] {
                        if (self)
                            self->loadValue();
                    });
                }
            });
    };
    if (!RedisCommandSafety::isWrite(words))
        return send();
    const std::string name = asciiUppercased(words.front());
    const bool script = name == "EVAL" || name == "EVALSHA" || name == "FCALL";
    if (isReadOnly())
        return appendConsole(line,
                             script ? tr("(bloccato) connessione in sola lettura: uno script può scrivere. Per uno "
                                         "script che legge soltanto usa %1_RO.")
                                          .arg(qText(name))
                                    : tr("(bloccato) connessione in sola lettura"),
                             true);
    std::optional<QString> danger;
    // Scripts get this warning whatever they contain, since the command line does not show what
    // they will change.
    if (script)
        danger = qText(name) + tr(" esegue uno script che può scrivere o cancellare qualsiasi dato, anche svuotare "
                                  "il database o il server.");
    else if (RedisCommandSafety::isDangerous(words))
        danger = qText(name) + tr(" può cancellare o sostituire tutti i dati di un database o del server.");
    // Without a guard nobody can consent, so the write is not sent.
    if (!m_guard)
        return appendConsole(line, tr("(annullato)"), true);
    m_guard->check(line, danger, [self, line, send](bool allowed) {
        if (!self)
            return;
        if (!allowed)
            return self->appendConsole(line, tr("(annullato)"), true);
        send();
    });
}

void RedisWorkspaceModel::clearConsole()
{
    m_console.clear();
    emit consoleChanged();
}

} // namespace pelmar::app
