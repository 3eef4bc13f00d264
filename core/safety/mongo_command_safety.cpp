// Name lists and rules of the MongoDB command judgements, made on the BSON document that the
// session would send: the text is read by the same Extended JSON reader, so comments, quotes,
// escapes and shell forms name what the server gets, and text the reader refuses is never sent.
#include "core/safety/mongo_command_safety.h"

#include <initializer_list>
#include <unordered_set>

#include "core/document/extended_json.h"

namespace pelmar::MongoCommandSafety {
namespace {

const std::unordered_set<std::string_view> &readingCommands()
{
    static const std::unordered_set<std::string_view> names{"find",
                                                            "aggregate",
                                                            "count",
                                                            "distinct",
                                                            "listCollections",
                                                            "listDatabases",
                                                            "listIndexes",
                                                            "collStats",
                                                            "dbStats",
                                                            "serverStatus",
                                                            "hello",
                                                            "isMaster",
                                                            "ismaster",
                                                            "ping",
                                                            "buildInfo",
                                                            "buildinfo",
                                                            "explain",
                                                            "getMore",
                                                            "currentOp",
                                                            "hostInfo",
                                                            "connectionStatus",
                                                            "dataSize",
                                                            "getParameter",
                                                            "getCmdLineOpts",
                                                            "listCommands",
                                                            "usersInfo",
                                                            "rolesInfo",
                                                            "replSetGetStatus",
                                                            "replSetGetConfig",
                                                            "getLog",
                                                            "top",
                                                            "validate",
                                                            "whatsmyuri",
                                                            "lockInfo",
                                                            "connPoolStats",
                                                            "features",
                                                            "profile",
                                                            "killCursors",
                                                            "endSessions"};
    return names;
}

const std::unordered_set<std::string_view> &dangerousCommands()
{
    static const std::unordered_set<std::string_view> names{"dropDatabase",
                                                            "drop",
                                                            "dropIndexes",
                                                            "deleteIndexes",
                                                            "renameCollection",
                                                            "dropAllUsersFromDatabase",
                                                            "dropAllRolesFromDatabase",
                                                            "shutdown",
                                                            "compact",
                                                            "convertToCapped",
                                                            "emptycapped",
                                                            "cloneCollectionAsCapped",
                                                            "replSetReconfig",
                                                            "replSetStepDown",
                                                            "fsync"};
    return names;
}

std::string_view keyOf(const bson_iter_t &it)
{
    return {bson_iter_key(&it), bson_iter_key_len(&it)};
}

bool isContainer(const bson_iter_t &it)
{
    return BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it);
}

// Every key after `it`, at any depth (array members included), passed to `visit` with its
// iterator, until `visit` answers true.
template <typename Visit>
bool anyKey(bson_iter_t &it, const Visit &visit)
{
    while (bson_iter_next(&it)) {
        if (visit(it))
            return true;
        bson_iter_t child;
        if (isContainer(it) && bson_iter_recurse(&it, &child) && anyKey(child, visit))
            return true;
    }
    return false;
}

template <typename Visit>
bool anyKey(const bson_t &document, const Visit &visit)
{
    bson_iter_t it;
    return bson_iter_init(&it, &document) && anyKey(it, visit);
}

bool hasKey(const bson_t &document, std::initializer_list<std::string_view> names)
{
    return anyKey(document, [&](const bson_iter_t &it) {
        for (std::string_view name : names)
            if (keyOf(it) == name)
                return true;
        return false;
    });
}

// Some "q" key, at any depth, holds an empty filter: it matches every document.
bool hasEmptyFilter(const bson_t &document)
{
    return anyKey(document, [](const bson_iter_t &it) {
        if (keyOf(it) != "q" || !BSON_ITER_HOLDS_DOCUMENT(&it))
            return false;
        bson_iter_t child;
        return bson_iter_recurse(&it, &child) && !bson_iter_next(&child);
    });
}

// A number or a bool that reads as false (0, 0.0, false); other values count as set.
bool isOff(const bson_iter_t &it)
{
    if (BSON_ITER_HOLDS_BOOL(&it))
        return !bson_iter_bool(&it);
    return BSON_ITER_HOLDS_NUMBER(&it) && bson_iter_as_double(&it) == 0.0;
}

// The command the session would send, and its first key, which MongoDB takes as the command's
// name; absent when the text does not read as a non-empty document.
struct Command {
    BsonDocument document;
    std::string name;
};

std::optional<Command> readCommand(std::string_view text)
{
    auto read = extjson::parseDocument(text);
    if (!read)
        return std::nullopt;
    bson_iter_t it;
    if (!bson_iter_init(&it, read->get()) || !bson_iter_next(&it))
        return std::nullopt;
    std::string name(keyOf(it));
    return Command{std::move(read).value(), std::move(name)};
}

} // namespace

std::optional<std::string> commandName(std::string_view command)
{
    auto read = readCommand(command);
    if (!read)
        return std::nullopt;
    return std::move(read->name);
}

namespace {

// The command an explain wraps: its first value, a non-empty document, and that document's first
// key; none when it is anything else.
std::optional<Command> wrappedCommand(const bson_t &explain)
{
    bson_iter_t it, inner;
    if (!bson_iter_init(&it, &explain) || !bson_iter_next(&it) || !BSON_ITER_HOLDS_DOCUMENT(&it))
        return std::nullopt;
    uint32_t length = 0;
    const uint8_t *data = nullptr;
    bson_iter_document(&it, &length, &data);
    bson_t view;
    if (!data || !bson_init_static(&view, data, length) || !bson_iter_init(&inner, &view) || !bson_iter_next(&inner))
        return std::nullopt;
    return Command{BsonDocument(&view), std::string(keyOf(inner))};
}

bool writes(const Command &command, int wrappers);

// An explain is judged by the command it wraps: an old server runs an aggregate's $out even to
// explain it. One it cannot judge, or an explain of an explain, counts as a write.
bool explainWrites(const Command &command, int wrappers)
{
    const auto wrapped = wrappedCommand(*command.document.get());
    return !wrapped || wrappers > 0 || writes(*wrapped, wrappers + 1);
}

bool writes(const Command &command, int wrappers)
{
    const bson_t &document = *command.document.get();
    const std::string &name = command.name;
    if (name == "explain")
        return explainWrites(command, wrappers);
    if (name == "aggregate")
        return hasKey(document, {"$out", "$merge"});
    // The level -1 alone only reads; slowms, sampleRate or a filter next to it are applied.
    if (name == "profile") {
        bson_iter_t level;
        bson_iter_init(&level, &document);
        bson_iter_next(&level);
        return !(bson_count_keys(&document) == 1 && BSON_ITER_HOLDS_NUMBER(&level) && bson_iter_as_double(&level) == -1.0);
    }
    // validate with repair (or fixMultikey) rewrites the collection's files and indexes.
    if (name == "validate") {
        bson_iter_t it;
        bson_iter_init(&it, &document);
        while (bson_iter_next(&it))
            if ((keyOf(it) == "repair" || keyOf(it) == "fixMultikey") && !isOff(it))
                return true;
    }
    return !readingCommands().contains(name);
}

bool dangerous(const Command &command, int wrappers)
{
    if (command.name == "explain" && wrappers == 0) {
        const auto wrapped = wrappedCommand(*command.document.get());
        return wrapped && dangerous(*wrapped, wrappers + 1);
    }
    if (dangerousCommands().contains(command.name))
        return true;
    if (command.name == "delete" || command.name == "update")
        return hasEmptyFilter(*command.document.get());
    return false;
}

} // namespace

bool isWrite(std::string_view command)
{
    // Text the reader refuses is never sent; it still counts as a write, so that a read-only
    // connection never lets through what it cannot judge.
    const auto read = readCommand(command);
    return !read || writes(*read, 0);
}

bool isDangerous(std::string_view command)
{
    const auto read = readCommand(command);
    return read && dangerous(*read, 0);
}

} // namespace pelmar::MongoCommandSafety
