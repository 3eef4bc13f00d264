// Name lists and rules of the MongoDB command judgements.
#include "core/safety/mongo_command_safety.h"

#include <unordered_set>

namespace pelmar::MongoCommandSafety {
namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
bool startsName(char c)
{
    return isLetter(c) || c == '_' || c == '$';
}
bool continuesName(char c)
{
    return startsName(c) || isDigit(c) || c == '.';
}
bool isQuote(char c)
{
    return c == '"' || c == '\'';
}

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

// Where the name of the first key starts and ends, and where the text after its colon begins.
struct FirstKey {
    std::size_t nameStart = 0;
    std::size_t nameEnd = 0;
    std::size_t valueStart = 0;
};

// Optional white space, "{", optional white space, an optional quote, the name, an optional
// quote, optional white space and ":".
std::optional<FirstKey> firstKey(std::string_view text)
{
    std::size_t i = 0;
    const auto skipSpace = [&] {
        while (i < text.size() && isSpace(text[i]))
            ++i;
    };
    skipSpace();
    if (i >= text.size() || text[i] != '{')
        return std::nullopt;
    ++i;
    skipSpace();
    if (i < text.size() && isQuote(text[i]))
        ++i;
    if (i >= text.size() || !startsName(text[i]))
        return std::nullopt;
    FirstKey key;
    key.nameStart = i;
    while (i < text.size() && continuesName(text[i]))
        ++i;
    key.nameEnd = i;
    if (i < text.size() && isQuote(text[i]))
        ++i;
    skipSpace();
    if (i >= text.size() || text[i] != ':')
        return std::nullopt;
    key.valueStart = i + 1;
    return key;
}

// True when the document is the profile key with the plain number -1 (optionally -1.0) and
// nothing else: the level that only reads the profiler's settings. Any other level sets one, and
// slowms, sampleRate or a filter next to -1 are still applied by the server.
bool profileOnlyReads(std::string_view text, std::size_t valueStart)
{
    std::size_t i = valueStart;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    if (text.substr(i, 2) != "-1")
        return false;
    i += 2;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] == '0')
            ++i;
    }
    while (i < text.size() && isSpace(text[i]))
        ++i;
    return i < text.size() && text[i] == '}';
}

} // namespace

std::optional<std::string> commandName(std::string_view command)
{
    const auto key = firstKey(command);
    if (!key)
        return std::nullopt;
    return std::string(command.substr(key->nameStart, key->nameEnd - key->nameStart));
}

bool isWrite(std::string_view command)
{
    const auto key = firstKey(command);
    if (!key)
        return true;
    const std::string_view name = command.substr(key->nameStart, key->nameEnd - key->nameStart);
    if (name == "aggregate")
        return command.find("$out") != std::string_view::npos || command.find("$merge") != std::string_view::npos;
    // Judged on the level itself: a "-1" elsewhere in the text (slowms: -1, a filter) must not
    // turn a command that sets a level into a read.
    if (name == "profile")
        return !profileOnlyReads(command, key->valueStart);
    return !readingCommands().contains(name);
}

bool isDangerous(std::string_view command)
{
    const auto name = commandName(command);
    if (!name)
        return false;
    if (dangerousCommands().contains(*name))
        return true;
    if (*name != "delete" && *name != "update")
        return false;
    std::string compact;
    compact.reserve(command.size());
    for (char c : command)
        if (!isSpace(c))
            compact.push_back(c);
    // An empty filter matches every document; the key may be written in either quote or bare.
    for (std::string_view emptyFilter : {"\"q\":{}", "'q':{}", "q:{}"})
        if (compact.find(emptyFilter) != std::string::npos)
            return true;
    return false;
}

} // namespace pelmar::MongoCommandSafety
