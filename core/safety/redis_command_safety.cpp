// Name lists and rules of the Redis command judgements.
#include "core/safety/redis_command_safety.h"

#include <string_view>
#include <unordered_set>

#include "core/base/ascii.h"

// Redis compares command names ASCII-caselessly, so only ASCII letters are folded: a word that
// folds to a listed name only under Unicode rules is not that command for the server.

namespace pelmar::RedisCommandSafety {
namespace {

// Commands that count as reading by their name alone; isWrite asks this list last, after the
// commands it judges by subcommand. A command with a form that stores its result stays out, and
// its read-only twin is listed instead: SORT and GEORADIUS can take STORE, so SORT_RO and
// GEORADIUS_RO stand here. Leaving a reading command out makes it count as a write; adding a
// writing one lets it pass as a read.
const std::unordered_set<std::string_view> &readingCommands()
{
    // Built once, on the first call. The views point at string literals, which live as long as the
    // program, so the set holds no dangling text. Entries must be in upper case, because the
    // lookups use the uppercased word.
    static const std::unordered_set<std::string_view> names{"GET",
                                                            "MGET",
                                                            "GETRANGE",
                                                            "STRLEN",
                                                            "EXISTS",
                                                            "TYPE",
                                                            "TTL",
                                                            "PTTL",
                                                            "EXPIRETIME",
                                                            "PEXPIRETIME",
                                                            "KEYS",
                                                            "SCAN",
                                                            "RANDOMKEY",
                                                            "DBSIZE",
                                                            "INFO",
                                                            "PING",
                                                            "ECHO",
                                                            "TIME",
                                                            "LASTSAVE",
                                                            "ROLE",
                                                            "MEMORY",
                                                            "OBJECT",
                                                            "DUMP",
                                                            "HGET",
                                                            "HMGET",
                                                            "HGETALL",
                                                            "HKEYS",
                                                            "HVALS",
                                                            "HLEN",
                                                            "HEXISTS",
                                                            "HSTRLEN",
                                                            "HSCAN",
                                                            "HRANDFIELD",
                                                            "LRANGE",
                                                            "LLEN",
                                                            "LINDEX",
                                                            "LPOS",
                                                            "SMEMBERS",
                                                            "SISMEMBER",
                                                            "SMISMEMBER",
                                                            "SCARD",
                                                            "SSCAN",
                                                            "SRANDMEMBER",
                                                            "SINTER",
                                                            "SUNION",
                                                            "SDIFF",
                                                            "SINTERCARD",
                                                            "ZRANGE",
                                                            "ZRANGEBYSCORE",
                                                            "ZREVRANGE",
                                                            "ZREVRANGEBYSCORE",
                                                            "ZRANGEBYLEX",
                                                            "ZREVRANGEBYLEX",
                                                            "ZCARD",
                                                            "ZCOUNT",
                                                            "ZLEXCOUNT",
                                                            "ZSCORE",
                                                            "ZMSCORE",
                                                            "ZRANK",
                                                            "ZREVRANK",
                                                            "ZSCAN",
                                                            "ZRANDMEMBER",
                                                            "ZINTER",
                                                            "ZUNION",
                                                            "ZDIFF",
                                                            "ZINTERCARD",
                                                            "XRANGE",
                                                            "XREVRANGE",
                                                            "XLEN",
                                                            "XINFO",
                                                            "XPENDING",
                                                            "XREAD",
                                                            "PFCOUNT",
                                                            "GETBIT",
                                                            "BITCOUNT",
                                                            "BITPOS",
                                                            "GEOPOS",
                                                            "GEODIST",
                                                            "GEOHASH",
                                                            "GEOSEARCH",
                                                            "GEORADIUS_RO",
                                                            "GEORADIUSBYMEMBER_RO",
                                                            "SELECT",
                                                            "AUTH",
                                                            "HELLO",
                                                            "CLIENT",
                                                            "COMMAND",
                                                            "SLOWLOG",
                                                            "LATENCY",
                                                            "PUBSUB",
                                                            "SUBSCRIBE",
                                                            "PSUBSCRIBE",
                                                            "UNSUBSCRIBE",
                                                            "PUNSUBSCRIBE",
                                                            "MULTI",
                                                            "EXEC",
                                                            "DISCARD",
                                                            "WATCH",
                                                            "UNWATCH",
                                                            "QUIT",
                                                            "RESET",
                                                            "LOLWUT",
                                                            "SORT_RO",
                                                            "EVAL_RO",
                                                            "EVALSHA_RO",
                                                            "FCALL_RO",
                                                            "JSON.GET",
                                                            "JSON.MGET",
                                                            "JSON.TYPE",
                                                            "JSON.STRLEN",
                                                            "JSON.OBJKEYS",
                                                            "JSON.OBJLEN",
                                                            "JSON.ARRLEN",
                                                            "FT.SEARCH",
                                                            "FT.INFO",
                                                            "FT._LIST",
                                                            "FT.AGGREGATE"};
    return names;
}

// Commands judged dangerous by name alone. None of them is in readingCommands, so isWrite answers
// true for them as well; keep it so when adding a name, or a command could be dangerous and yet
// pass as a read.
const std::unordered_set<std::string_view> &dangerousCommands()
{
    // A script or function may run any command, FLUSHALL among them: EVAL, EVALSHA and FCALL are
    // judged by the worst they can do (their _RO forms only read).
    static const std::unordered_set<std::string_view> names{"FLUSHALL", "FLUSHDB", "SWAPDB",  "REPLICAOF", "SLAVEOF",
                                                            "SHUTDOWN", "DEBUG",   "MIGRATE", "RESTORE",   "FAILOVER",
                                                            "MOVE",     "EVAL",    "EVALSHA", "FCALL"};
    return names;
}

// The name alone does not settle these five: ACL LIST reads, while ACL SETUSER changes a user.
// isWrite looks at their second word instead.
constexpr std::string_view subcommandJudged[] = {"SCRIPT", "FUNCTION", "CLUSTER", "ACL", "MODULE"};
// One list shared by the five commands above, so a subcommand added for one of them counts as
// reading for the other four too. Before adding a word, check what it does under each: LOAD stays
// out, since SCRIPT LOAD, ACL LOAD and MODULE LOAD change the server.
constexpr std::string_view readingSubcommands[] = {
    "EXISTS",  "LIST",  "INFO", "NODES", "SLOTS",   "SHARDS",          "WHOAMI",        "CAT",
    "GETUSER", "USERS", "DUMP", "STATS", "KEYSLOT", "COUNTKEYSINSLOT", "GETKEYSINSLOT", "MYID"};
// Subcommands of CLIENT, SLOWLOG and LATENCY that only read or touch this connection alone; their
// others reset the server's logs, pause or unpause every client or end connections.
constexpr std::string_view readingClientSubcommands[] = {"LIST",         "INFO",    "GETNAME",  "ID",      "GETREDIR",
                                                         "TRACKINGINFO", "HELP",    "SETNAME",  "SETINFO", "REPLY",
                                                         "TRACKING",     "CACHING", "NO-EVICT", "NO-TOUCH"};
// Shared by SLOWLOG and LATENCY: GET and LEN belong to the first, DOCTOR, GRAPH, HISTORY, LATEST
// and HISTOGRAM to the second. RESET, which both have, is left out and so counts as a write.
constexpr std::string_view readingLogSubcommands[] = {"GET",   "LEN",     "HELP",   "DOCTOR",
                                                      "GRAPH", "HISTORY", "LATEST", "HISTOGRAM"};
// Shared by SCRIPT and FUNCTION. FLUSH exists for both; DELETE and RESTORE are subcommands of
// FUNCTION. LOAD is absent, so SCRIPT LOAD is a write but not a dangerous one.
constexpr std::string_view dangerousScriptSubcommands[] = {"FLUSH", "DELETE", "RESTORE"};
// These change the cluster's make-up: RESET makes the node leave its cluster state behind,
// FAILOVER makes a replica take over from its master, and FORGET drops a node from the node table.
constexpr std::string_view dangerousClusterSubcommands[] = {"RESET", "FAILOVER", "FORGET"};
// What acts on the server past its keys, as SQL's server actions do: settings that choose where
// it writes its files (CONFIG SET dir) and the files written, users and their rights, other
// clients ended or paused, code loaded into the server.
constexpr std::string_view dangerousConfigSubcommands[] = {"SET", "REWRITE"};
// SETUSER and DELUSER change users directly; LOAD replaces them with those of the ACL file, and
// SAVE overwrites that file.
constexpr std::string_view dangerousACLSubcommands[] = {"SETUSER", "DELUSER", "LOAD", "SAVE"};
// UNPAUSE is not here: it is missing from readingClientSubcommands, so it counts as a write, but
// it is not dangerous.
constexpr std::string_view dangerousClientSubcommands[] = {"KILL", "PAUSE"};
// LOADEX is the form of LOAD that also takes configuration settings for the module, so both bring
// code into the server.
constexpr std::string_view dangerousModuleSubcommands[] = {"LOAD", "LOADEX", "UNLOAD"};

// Connection-state commands: the database (SELECT), the user (AUTH, HELLO with AUTH), the
// protocol (HELLO), everything at once (RESET), the end of the connection (QUIT), transactions
// (MULTI and the commands that end or guard one), push modes (subscriptions, MONITOR) and the
// replication stream (SYNC, PSYNC), which takes the connection over for good.
constexpr std::string_view connectionStateCommands[] = {
    "SELECT",       "AUTH",         "HELLO",   "RESET",     "QUIT",       "MULTI",      "EXEC",
    "DISCARD",      "WATCH",        "UNWATCH", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE",
    "PUNSUBSCRIBE", "SUNSUBSCRIBE", "MONITOR", "SYNC",      "PSYNC"};
// CLIENT REPLY OFF/SKIP silences replies; CLIENT TRACKING turns on invalidation pushes.
constexpr std::string_view connectionStateClientSubcommands[] = {"REPLY", "TRACKING"};

// Takes the array by reference so that its length N is deduced from the list. The comparison is
// exact and case-sensitive: "get" does not match "GET", so callers must pass a word that is
// already uppercased.
template <std::size_t N> bool contains(const std::string_view (&list)[N], std::string_view word)
{
    for (std::string_view entry : list)
        if (entry == word)
            return true;
    return false;
}

// The second word in upper case, or an empty string when the command stands alone. No subcommand
// list holds an empty entry, so a bare CLIENT matches nothing: isWrite counts it as a write, while
// isDangerous and changesConnectionState answer false.
std::string subcommandOf(std::span<const std::string> words)
{
    return words.size() > 1 ? asciiUppercased(words[1]) : std::string();
}

} // namespace

// Expects the command already split into words, with the name first. Commands whose effect depends
// on the subcommand are settled first, each in its own branch; the rest go by name. What is not
// known to read counts as a write, so a misspelt or newly added command is a write until it is
// listed.
bool isWrite(std::span<const std::string> words)
{
    // No words means no command and so no write; the test also has to come before words[0] is
    // read.
    if (words.empty())
        return false;
    const std::string name = asciiUppercased(words[0]);
    const std::string sub = subcommandOf(words);
    // GET is the one reading form. CONFIG RESETSTAT is therefore a write, though isDangerous does
    // not count it, and CONFIG without a subcommand is a write too.
    if (name == "CONFIG")
        return words.size() < 2 || sub != "GET";
    // Must come before the name lookup below, where the name CLIENT alone would pass as reading:
    // CLIENT KILL has to be a write, while CLIENT LIST is not.
    if (name == "CLIENT")
        return !contains(readingClientSubcommands, sub);
    if (name == "SLOWLOG" || name == "LATENCY")
        return !contains(readingLogSubcommands, sub);
    // Example: "acl", "whoami" becomes ACL and WHOAMI, which is listed, so it reads; "acl",
    // "deluser" is not listed and counts as a write.
    if (contains(subcommandJudged, name))
        return !contains(readingSubcommands, sub);
    // Arguments play no part here: "get", "k" is found as GET and reads, while SET, DEL or EVAL is
    // not found and writes.
    return !readingCommands().contains(name);
}

// Works the other way round from isWrite: what is not listed is not dangerous. The lists are kept
// so that whatever is dangerous here is also a write there; a new dangerous subcommand must
// therefore stay out of the reading lists. Commands judged by subcommand return from their own
// branch and do not reach the name list at the end.
bool isDangerous(std::span<const std::string> words)
{
    // Guards words[0], as in isWrite; an empty command is not dangerous.
    if (words.empty())
        return false;
    const std::string name = asciiUppercased(words[0]);
    const std::string sub = subcommandOf(words);
    if (name == "SCRIPT" || name == "FUNCTION")
        return contains(dangerousScriptSubcommands, sub);
    if (name == "CLUSTER")
        return contains(dangerousClusterSubcommands, sub);
    if (name == "CONFIG")
        return contains(dangerousConfigSubcommands, sub);
    // ACL, CLIENT and MODULE need lists of their own because the same word can differ in weight:
    // LOAD is dangerous after ACL and MODULE, but not after SCRIPT.
    if (name == "ACL")
        return contains(dangerousACLSubcommands, sub);
    if (name == "CLIENT")
        return contains(dangerousClientSubcommands, sub);
    if (name == "MODULE")
        return contains(dangerousModuleSubcommands, sub);
    // Plain writes end here with false: DEL and SET change keys but are not listed, while FLUSHALL
    // is.
    return dangerousCommands().contains(name);
}

// A question apart from the other two: SELECT and MULTI count as reading in isWrite and still
// change the connection, while SET writes and leaves its state alone. A caller that needs both
// answers has to ask both functions.
bool changesConnectionState(std::span<const std::string> words)
{
    if (words.empty())
        return false;
    const std::string name = asciiUppercased(words[0]);
    // CLIENT is not in connectionStateCommands, so its subcommand decides: "client", "reply",
    // "off" gives true through REPLY, and CLIENT LIST gives false. The third word is not looked
    // at, so CLIENT REPLY ON and CLIENT TRACKING OFF count as changes too.
    if (name == "CLIENT")
        return contains(connectionStateClientSubcommands, subcommandOf(words));
    // The name is enough here, whatever the arguments: HELLO counts even without AUTH, and SELECT
    // counts even when it names the database already in use.
    return contains(connectionStateCommands, name);
}

} // namespace pelmar::RedisCommandSafety
