// RedisWorkspaceModel: the state of one Redis or Valkey window. It reads the databases' key
// counts, switches databases, lists keys by an incremental SCAN (pages of 500, at least 200 new
// keys per call, type and TTL of a batch in one pipelined exchange, each key listed once, kept in
// the file manager's order), loads the selected key's value (at most 1000 elements), writes
// through the window's write guard (string values with their expiry kept, expiries, renames
// without overwriting, deletes, new keys) and runs the command console. Keys and values stay
// byte strings throughout: text is made from them only to show and to order them.
//
// Every session call runs off the GUI thread; its result is applied when it returns, unless the
// state it was asked for has gone meanwhile: a scan started before a relisting (a new pattern, a
// database switch) adds nothing, and a value that arrives for a key no longer selected is dropped.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/workspace/workspace_model.h"
#include "core/base/uuid.h"
#include "core/library/connection_profile.h"
#include "core/session/key_value_session.h"

namespace pelmar::app {

class WriteGuard;

// One listed key and the byte key that orders it.
struct ListedRedisKey {
    RedisKeyInfo info;
    std::string sortKey;
};

class RedisWorkspaceModel : public QObject, public EngineWorkspace {
    Q_OBJECT
public:
    struct ConsoleEntry {
        Uuid id;
        QString command;
        QString output;
        bool isError = false;
    };
    using Command = std::vector<std::string>;

    static constexpr std::size_t scanPageSize = 500;
    static constexpr std::size_t scanBatchMinimum = 200;
    static constexpr std::size_t scanRequestLimit = 100;
    // The databases listed, however many the server says it has (any is reached by SELECT in the
    // console).
    static constexpr int listedDatabaseLimit = 1024;
    static constexpr std::size_t valueElementLimit = 1000;
    static constexpr int guardTextLimit = 80;
    // What a key holds, for a write to compare with what was read: the SHA-1 of its DUMP (type and
    // bytes of the whole value, however long), the empty text when the key does not exist.
    static constexpr std::string_view fingerprintScript =
        "local d = redis.call('DUMP', KEYS[1]) if not d then return '' end return redis.sha1hex(d)";
    // A write of the window: the command in ARGV[2] and its arguments after, on KEYS[1], only when
    // the key still holds what was read (its fingerprint in ARGV[1]); else nothing is written.
    static constexpr std::string_view guardedWriteScript =
        "local d = redis.call('DUMP', KEYS[1]) local now = d and redis.sha1hex(d) or '' "
        "if now ~= ARGV[1] then if now == '' then return redis.error_reply('La chiave non esiste più: niente è "
        "stato scritto.') end return redis.error_reply('La chiave è cambiata sul server dopo che è stata letta: "
        "niente è stato scritto. Ricaricala e ripeti la modifica.') end "
        "return redis.call(ARGV[2], KEYS[1], unpack(ARGV, 3))";
    // The rename of KEYS[1] to KEYS[2] (RENAMENX) under the same condition.
    static constexpr std::string_view guardedRenameScript =
        "local d = redis.call('DUMP', KEYS[1]) local now = d and redis.sha1hex(d) or '' "
        "if now ~= ARGV[1] then if now == '' then return redis.error_reply('La chiave non esiste più: niente è "
        "stato scritto.') end return redis.error_reply('La chiave è cambiata sul server dopo che è stata letta: "
        "niente è stato scritto. Ricaricala e ripeti la modifica.') end "
        "return redis.call('RENAMENX', KEYS[1], KEYS[2])";
    // The new-key sheet's write of a list, set, sorted set or hash: the command in ARGV[1] and its
    // arguments after, on KEYS[1], only when that key does not exist.
    static constexpr std::string_view newKeyScript =
        "if redis.call('EXISTS', KEYS[1]) == 1 then return redis.error_reply('Esiste già una chiave con questo "
        "nome: niente è stato scritto.') end return redis.call(ARGV[1], KEYS[1], unpack(ARGV, 2))";

    // `guard` is the window's and outlives the model.
    RedisWorkspaceModel(std::shared_ptr<KeyValueSession> session, ConnectionProfile profile, WriteGuard *guard,
                        QObject *parent = nullptr);
    ~RedisWorkspaceModel() override;

    const std::shared_ptr<KeyValueSession> &session() const { return m_session; }
    const ConnectionProfile &profile() const { return m_profile; }
    WriteGuard *writeGuard() const { return m_guard; }
    // The record as the library holds it now (the guard reads it live).
    bool isReadOnly() const;

    // The value view says whether its editor holds a change not saved: closing the window asks.
    void setValueEdited(bool edited) { m_valueEdited = edited; }
    PendingWork pendingWork() const override
    {
        return {.unsavedValues = m_valueEdited ? 1 : 0, .runningCommands = m_consoleRunning > 0 ? 1 : 0};
    }

    int database() const { return m_database; }
    int databaseCount() const { return m_databaseCount; }
    const std::map<int, std::int64_t> &keyspace() const { return m_keyspace; }
    const std::vector<ListedRedisKey> &keys() const { return m_keys; }
    const std::string &cursor() const { return m_cursor; }
    bool isScanning() const { return m_scans > 0; }
    // Why the listing is not whole: the last scan failed (the server's refusal, a MOVED reply, a
    // lost connection) or was stopped; none while the keys listed are all the scans found.
    const std::optional<QString> &listingProblem() const { return m_listingProblem; }
    const QString &pattern() const { return m_pattern; }
    void setPattern(const QString &pattern);
    const std::optional<std::string> &selectedKey() const { return m_selectedKey; }
    // Selects a key (none clears the selection) and loads its value.
    void setSelectedKey(const std::optional<std::string> &key);
    // The first listed entry of the selected key; none when nothing is selected or it is not listed.
    const RedisKeyInfo *selectedInfo() const;
    int selectedRow() const;
    // The last value loaded, and the key it belongs to.
    const std::optional<RedisValue> &value() const { return m_value; }
    const std::optional<std::string> &valueKey() const { return m_valueKey; }
    // The value when it is the selected key's own; none while another key's value is still held.
    const RedisValue *shownValue() const;
    bool isLoadingValue() const { return m_loadingValue; }
    const std::optional<QString> &error() const { return m_error; }
    void clearError();
    bool showConsole() const { return m_showConsole; }
    void setShowConsole(bool shown);
    const std::vector<ConsoleEntry> &console() const { return m_console; }
    bool isSaving() const { return m_saving > 0; }
    bool isCreating() const { return m_creating > 0; }

    // The first loading: database, database count, key counts, first scan.
    void load();
    void selectDatabase(int database);
    // `done` runs once the scan has ended (also after a failure or a stop).
    void scan(bool reset, std::function<void()> done = {});
    // Ends the scans on their way at once, also while the server stalls (their request's
    // connection is dropped and reopened by the next read): the keys listed so far stay, and
    // "more keys" goes on from the last cursor they reached.
    void stopScan();
    void loadValue();
    // The selected string key's value read whole, where loadValue read only its start.
    void loadWholeValue();
    // The toolbar refresh: the key counts read again, then the listing from the start.
    void refresh();
    void readKeyCounts(std::function<void()> done = {});

    // Writes. Each reads the selected key when it starts.
    void write(Command command, std::function<void(bool)> done);
    void saveString(const QString &text);
    void setTTL(const QString &text);
    void applyTTL(std::optional<std::int64_t> seconds);
    void refreshSelectedInfo();
    void rename(const QString &name);
    void deleteSelected();
    void createKey(const QString &name, RedisKeyType type, const QString &value, std::function<void(bool)> done);
    void runConsole(const QString &line);
    // Whether a console command is on its way to the server.
    bool isConsoleBusy() const { return m_consoleRunning > 0; }
    // The console's text of a reply: at most consoleElementLimit elements of an array and
    // consoleTextLimit bytes in all, each cut told.
    static constexpr std::size_t consoleElementLimit = 1000;
    static constexpr std::size_t consoleTextLimit = 1 << 20;
    static std::string consoleText(const RedisReply &reply);
    void clearConsole();

    // Text of a key or string value shown to the user; plain when it is its own UTF-8 decoding.
    static QString displayText(const std::string &bytes);
    static bool isPlainText(const std::string &bytes);
    // Orders keys as the list does (the localized standard compare of their display texts).
    static std::string sortKeyOf(const std::string &key);
    // The guard's text of a command: its first three elements, each cut to 80 characters.
    static QString guardText(const Command &command);
    // Why a write's reply means nothing was written; none when it was.
    static std::optional<QString> writeRefusal(const Command &command, const RedisReply &reply);
    // The TTL field's seconds: none for an empty field; the rule text for anything else but a
    // whole number of at least 1.
    struct TTLReading {
        std::optional<std::int64_t> seconds;
        std::optional<QString> problem;
    };
    static TTLReading readTTL(const QString &text);
    static QString ttlRuleText();

signals:
    // Databases, counts, pattern, flags, error.
    void changed();
    // The key list was replaced, grew or had entries changed.
    void keysChanged();
    void selectionChanged();
    void valueChanged();
    void consoleChanged();

private:
    // The value of `info`'s key; a string whole when `whole`, else its start.
    void readValue(const RedisKeyInfo &info, bool whole);
    // write() with the text the guard shows for the command; the reply is judged as `judged`'s
    // (the command itself, or the one a script runs).
    void writeAs(Command command, const QString &shown, std::function<void(bool)> done,
                 std::optional<Command> judged = std::nullopt);
    // `command` on the selected key sent so that it runs only while the key holds what was read;
    // refused here when what was read is not known.
    void writeRead(Command command, std::function<void(bool)> done);
    bool m_valueEdited = false;
    void setError(std::optional<QString> error);
    void setListingError(const QString &error);
    void clearListingError();
    void appendConsole(const QString &command, const QString &output, bool isError);
    void finishScan(std::function<void()> &done);
    // A new listing from the first cursor; `keepShown`: the keys shown stay until its first page.
    void relist(bool keepShown, std::function<void()> done = {});
    void scanPage(std::function<void()> done);
    void listingFailed(const QString &why);
    void mergeBatch(std::vector<ListedRedisKey> batch);
    void removeListed(const std::string &key);
    // Every change of `m_keys` passes here.
    void keysEdited();

    std::shared_ptr<KeyValueSession> m_session;
    ConnectionProfile m_profile;
    QPointer<WriteGuard> m_guard;

    int m_database = 0;
    int m_databaseCount = 16;
    std::map<int, std::int64_t> m_keyspace;
    std::vector<ListedRedisKey> m_keys;
    std::unordered_set<std::string> m_listed;
    quint64 m_keysRevision = 0;
    struct RowCache {
        quint64 revision = ~quint64(0);
        std::optional<std::string> key;
        int row = -1;
    };
    mutable RowCache m_rowCache;
    std::string m_cursor = "0";
    int m_scans = 0;
    // Stops the scans started since the last stop.
    std::stop_source m_scanStop;
    // Bumped by every relisting: a scan of an older listing adds nothing.
    int m_listing = 0;
    // A refresh keeps the keys shown until its first page has arrived: the listing whose first
    // page replaces them (0: none).
    int m_replaceOnPage = 0;
    std::optional<QString> m_listingProblem;
    QString m_pattern = QStringLiteral("*");
    std::optional<std::string> m_selectedKey;
    std::optional<RedisValue> m_value;
    std::optional<std::string> m_valueKey;
    // The fingerprint (fingerprintScript) of valueKey as the value was read: the same before and
    // after the read; none when it could not be read or changed during the read.
    std::optional<std::string> m_valueFingerprint;
    bool m_loadingValue = false;
    int m_valueLoad = 0;
    std::optional<QString> m_error;
    // The error shown is a listing's failure, which the next page clears.
    bool m_errorIsListing = false;
    bool m_showConsole = false;
    std::vector<ConsoleEntry> m_console;
    int m_saving = 0;
    int m_consoleRunning = 0;
    int m_creating = 0;
};

} // namespace pelmar::app
