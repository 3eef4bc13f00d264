// KeyValueSession: the contract of the Redis and Valkey sessions. Keys and command words are byte
// strings (std::string holding raw bytes): Redis keys need not be valid UTF-8. The rules of
// DatabaseSession apply: thread-safe, one request at a time, replies read in the order the
// commands were written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/redis/redis_key.h"
#include "core/redis/redis_reply.h"
#include "core/redis/redis_value.h"
#include "core/session/database_session.h"

namespace pelmar {

struct RedisScanPage {
    std::string cursor;            // "0" when the scan is complete or the reply carried none
    std::vector<std::string> keys; // raw bytes
    bool operator==(const RedisScanPage &) const = default;
};

class KeyValueSession : public DatabaseSession {
public:
    // One SCAN step from `cursor` ("0" to start) with a page-size hint. A stop requested while
    // the step waits ends it at once with a failure, also on a server that stalls.
    virtual SessionResult<RedisScanPage> scan(const std::string &cursor, const std::string &match, std::size_t count,
                                              std::stop_token stop = {}) = 0;
    // Type and time to live of every key, in the same order, in one exchange; `stop` as for scan.
    virtual SessionResult<std::vector<RedisKeyInfo>> keyInfo(const std::vector<std::string> &keys,
                                                             std::stop_token stop = {}) = 0;
    // A string value longer than this is read as its start only, with its whole size.
    static constexpr std::size_t stringPrefixBytes = 1 << 20;

    // The value of a key of the given type, at most `limit` elements (a string: at most
    // stringPrefixBytes of it); None when the key does not exist (it expired or was deleted since
    // it was listed).
    virtual SessionResult<RedisValue> value(const std::string &key, RedisKeyType type, std::size_t limit) = 0;
    // The whole string value of a key, however long; None when the key does not exist.
    virtual SessionResult<RedisValue> wholeString(const std::string &key)
    {
        return value(key, RedisKeyType::string, 1);
    }
    // Sends a command, its name first. Fails only when the transport or the reply's framing fails;
    // an error reply comes back as RedisReply::Kind::error. After a successful SELECT sent this way
    // currentDatabase() reports the new number.
    // `keptElements` bounds each array of the reply as it is read; the elements past it are counted
    // (RedisReply::elementsLeftOut), not kept.
    virtual SessionResult<RedisReply> command(const std::vector<std::string> &words,
                                              std::size_t keptElements = SIZE_MAX) = 0;
    virtual SessionResult<void> select(int database) = 0;
    // The database number in use. Never fails.
    virtual int currentDatabase() = 0;
    // Database number -> number of keys (INFO keyspace).
    virtual SessionResult<std::map<int, std::int64_t>> keyCounts() = 0;
    // How many numbered databases the server has. Never fails.
    virtual int databaseCount() = 0;

    // SCAN carries a MATCH clause only for a pattern other than "" and "*".
    static bool scanSendsMatch(std::string_view pattern) { return !pattern.empty() && pattern != "*"; }
};

} // namespace pelmar
