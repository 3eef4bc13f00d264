// Screenshot scenes of the Redis window: a key of each value type selected (a JSON string, a
// binary string, list, set, sorted set, hash, stream), the console with replies and errors, and
// the new-key sheet, over a small in-memory key-value session made for the scenes.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <map>

#include "app/redis/new_redis_key_sheet.h"
#include "app/redis/redis_workspace_model.h"
#include "app/redis/redis_workspace_view.h"
#include "app/kit/theme.h"
#include "app/tools/screenshot_scenes.h"
#include "app/workspace/write_guard.h"
#include "core/settings/settings_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// A key-value session over a fixed set of keys; SCAN returns all of them in one page.
class SceneSession final : public KeyValueSession {
public:
    // Key name to its value and its remaining life, with Redis's own convention that -1 means no
    // expiry. The map is sorted, so a scan lists the keys in name order. It is public so that
    // sceneSession() can fill it.
    std::map<std::string, std::pair<RedisValue, std::int64_t>> keys;
    int database = 0;

    DatabaseEngine engine() const override { return DatabaseEngine::redis; }
    std::string serverVersion() override { return "7.0.15"; }
    SessionResult<void> ping() override { return {}; }
    void close() override {}
    SessionResult<RedisScanPage> scan(const std::string &, const std::string &, std::size_t, std::stop_token) override
    {
        // A returned cursor of "0" is how Redis says the iteration is complete, so the caller has
        // no reason to ask for a second page. Cursor, pattern and count are ignored.
        RedisScanPage page{"0", {}};
        for (const auto &entry : keys)
            page.keys.push_back(entry.first);
        return page;
    }
    // Gives one entry per requested name, in the order asked. An unknown name is not an error: it
    // comes back with type none and -2, the reply Redis gives for the TTL of a missing key.
    SessionResult<std::vector<RedisKeyInfo>> keyInfo(const std::vector<std::string> &names, std::stop_token) override
    {
        std::vector<RedisKeyInfo> infos;
        for (const auto &name : names) {
            const auto found = keys.find(name);
            infos.push_back({name, found == keys.end() ? RedisKeyType::none : typeOf(found->second.first),
                             found == keys.end() ? -2 : found->second.second});
        }
        return infos;
    }
    // A missing key yields a default-constructed value and not an error. The requested type and
    // the limit are not looked at.
    SessionResult<RedisValue> value(const std::string &key, RedisKeyType, std::size_t) override
    {
        const auto found = keys.find(key);
        return found == keys.end() ? RedisValue() : found->second.first;
    }
    SessionResult<RedisReply> command(const std::vector<std::string> &words, std::size_t) override
    {
        // Reads the first word without a check, so the list must not be empty. The comparisons
        // below are exact and in capitals.
        const std::string &name = words.front();
        if (name == "INFO")
            return RedisReply::bulk("# Memory\r\nused_memory:1048576\r\nused_memory_human:1.00M\r\nmaxmemory:0");
        // Field names and values alternate in one flat array, as in the Redis protocol: nome,
        // Anna, città, Torino. The reply is fixed and does not depend on the key.
        if (name == "HGETALL")
            return RedisReply::array({RedisReply::bulk("nome"), RedisReply::bulk("Anna"), RedisReply::bulk("città"),
                                      RedisReply::bulk("Torino")});
        if (name == "TTL")
            return RedisReply::integer(3542);
        // Answers with a null for any key, which shows how the console prints a missing value.
        if (name == "GET")
            return RedisReply::nullBulk();
        // Words not handled above end here, which gives the console an error reply to show.
        return RedisReply::error("ERR unknown command '" + name + "', with args beginning with: ");
    }
    SessionResult<void> select(int number) override
    {
        // Only the number is remembered; the keys are the same whichever database is selected.
        database = number;
        return {};
    }
    int currentDatabase() override { return database; }
    SessionResult<std::map<int, std::int64_t>> keyCounts() override
    {
        // Database 0 reports the real size of the map, 19 with the scene's keys, while the counts
        // for 1 and 4 are invented to fill the list.
        return std::map<int, std::int64_t>{{0, static_cast<std::int64_t>(keys.size())}, {1, 12840}, {4, 3}};
    }
    int databaseCount() override { return 16; }

private:
    // The numbers are the positions of the alternatives inside the value's variant, so reordering
    // those would change the types reported here. A hash, for example, has index 4.
    static RedisKeyType typeOf(const RedisValue &value)
    {
        switch (value.value.index()) {
        case 0: return RedisKeyType::string;
        case 1: return RedisKeyType::list;
        case 2: return RedisKeyType::set;
        case 3: return RedisKeyType::zset;
        case 4: return RedisKeyType::hash;
        case 5: return RedisKeyType::stream;
        default: return RedisKeyType::none;
        }
    }
};

// Builds a fresh session with at least one key of each type, so each scene starts from the same
// data and cannot be affected by an earlier one.
std::shared_ptr<SceneSession> sceneSession()
{
    auto session = std::make_shared<SceneSession>();
    auto &keys = session->keys;
    keys["config:app"] = {
        RedisValue::String{
            R"({"tema":"scuro","lingua":"it","limiti":{"righe":1000,"timeout":30},"moduli":["cache","code"]})"},
        -1};
    keys["sessione:42"] = {RedisValue::String{"utente=anna; scade alle 18:00"}, 3542};
    // The lengths are given explicitly. The value contains zero bytes, at which a plain C string
    // would end; with 16 the bytes after them are kept. The 11 of the key is seven characters of
    // "avatar:" plus four.
    keys[std::string("avatar:\x89PNG", 11)] = {RedisValue::String{std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
                                               -1};
    keys["coda:email"] = {
        RedisValue::List{{"benvenuto:anna@example.com", "fattura:1043", "promemoria:luca@example.com"}}, -1};
    keys["tag:articolo:7"] = {RedisValue::Set{{"redis", "database", "linux", "prestazioni"}}, -1};
    // Scores are kept as text, so 1333.5 appears exactly as written. The life is 3 * 86400 + 7200
    // = 266400 seconds, three days and two hours.
    keys["classifica:settimana"] = {RedisValue::ZSet{{{"anna", "1520"}, {"luca", "1333.5"}, {"marta", "980"}}},
                                    86400 * 3 + 7200};
    keys["utente:1"] = {
        RedisValue::Hash{
            {{"nome", "Anna Rossi"}, {"email", "anna@example.com"}, {"città", "Torino"}, {"iscritta", "2024-03-01"}}},
        -1};
    keys["eventi:accessi"] = {
        RedisValue::Stream{{{"1718000000000-0", {{"utente", "anna"}, {"esito", "ok"}}},
                            {"1718000004210-0", {{"utente", "luca"}, {"esito", "password errata"}}}}},
        -1};
    // Adds utente:2 to utente:12, eleven small hashes, so the key list has a longer group with a
    // common prefix.
    for (int i = 2; i <= 12; ++i)
        keys["utente:" + std::to_string(i)] = {RedisValue::Hash{{{"nome", "Utente " + std::to_string(i)}}}, -1};
    return session;
}

bool renderRedis(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    QTemporaryDir scratch;
    // The settings file sits in the temporary folder, which is declared first and so outlives the
    // store.
    SettingsStore settings((scratch.path() + "/settings.json").toStdString());
    ConnectionProfile profile;
    profile.id = Uuid::random();
    profile.name = "Cache";
    profile.engine = DatabaseEngine::redis;
    profile.host = "127.0.0.1";
    WriteGuard guard(profile, settings);
    bool ok = true;

    struct Scene {
        const char *name;
        std::string key;
    };
    // Pairs a picture name with the key to select. Each key must be spelled as in sceneSession(),
    // the binary one with the same length of 11.
    const Scene scenes[] = {
        {"redis-string-json", "config:app"},    {"redis-string-binary", std::string("avatar:\x89PNG", 11)},
        {"redis-list", "coda:email"},           {"redis-set", "tag:articolo:7"},
        {"redis-zset", "classifica:settimana"}, {"redis-hash", "utente:1"},
        {"redis-stream", "eventi:accessi"}};
    for (const Scene &scene : scenes) {
        // Model and view are made anew for each picture, so no selection or scroll position
        // carries over.
        RedisWorkspaceModel model(sceneSession(), profile, &guard);
        RedisWorkspaceView view(model, &settings);
        view.resize(1180, 640);
        model.load();
        // The key is selected after the scan is over and the list is filled. Unlike in the other
        // scene files, a wait that fails here lowers the result.
        ok &= waitFor([&] { return !model.isScanning() && !model.keys().empty(); });
        model.setSelectedKey(scene.key);
        ok &= waitFor([&] { return model.shownValue() != nullptr; });
        // The condition is never true, so this is a fixed pause that lets the view settle after
        // the value has arrived.
        waitFor([] { return false; }, 400);
        ok &= save(&view, folder, QString::fromLatin1(scene.name), dark);
    }

    {
        RedisWorkspaceModel model(sceneSession(), profile, &guard);
        RedisWorkspaceView view(model, &settings);
        view.resize(1180, 640);
        model.load();
        ok &= waitFor([&] { return !model.isScanning() && !model.keys().empty(); });
        model.setShowConsole(true);
        // A mix of replies: a text block, a hash, a number, a null, and commands the session has
        // no answer for.
        for (const char *line : {"INFO memory", "HGETALL utente:1", "TTL sessione:42", "GET assente", "MULTI",
                                 "BLPOP coda:email 0", "FOO bar"})
            model.runConsole(QString::fromUtf8(line));
        // Seven lines were entered and one console entry is expected for each, so the number must
        // follow the list above.
        ok &= waitFor([&] { return model.console().size() == 7; });
        ok &= save(&view, folder, QStringLiteral("redis-console"), dark);

        // The console is hidden again before the sheet opens over the same view.
        model.setShowConsole(false);
        view.showNewKeySheet();
        NewRedisKeySheet *sheet = view.newKeySheet();
        // A sheet that did not open counts as a failure, and the steps that would use it are
        // skipped.
        ok &= sheet != nullptr;
        if (sheet) {
            ok &= save(sheet, folder, QStringLiteral("redis-new-key"), dark);
            // Filled in: a hash's first field, with "Crea" ready.
            sheet->findChild<QLineEdit *>(QStringLiteral("redis.newKey.name"))->setText(QStringLiteral("utente:13"));
            // The type is chosen by position, and 4 is the hash, so the order of the entries in
            // the sheet's box matters here. The type is set before the value is typed.
            sheet->findChild<QComboBox *>(QStringLiteral("redis.newKey.type"))->setCurrentIndex(4);
            sheet->findChild<QPlainTextEdit *>(QStringLiteral("redis.newKey.value"))
                ->setPlainText(QStringLiteral("Marta Bianchi"));
            ok &= save(sheet, folder, QStringLiteral("redis-new-key-filled"), dark);
        }
        // Closed while the view and the model it belongs to are still alive.
        if (sheet)
            sheet->close();
    }
    return ok;
}

// Constructed during static initialisation, which passes the renderer on; the unnamed namespace
// keeps the name from clashing with the other scene files.
SceneRegistration registration(renderRedis);

} // namespace
