// ConnectionProfile: JSON form and derived values.
#include "core/library/connection_profile.h"

#include <set>

#include <algorithm>

#include "core/base/ascii.h"
#include "core/base/hash.h"
#include "core/library/record_edits.h"
#include "core/paths/path_text.h"

namespace pelmar {

// Two indexes close in on the text from both ends, and the part between them is copied out. " \tdb
// " gives start 2 and end 4, so "db"; text of blanks alone gives an empty string.
std::string trimmingSpacesAndTabs(std::string_view text)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && isBlank(text[start]))
        ++start;
    while (end > start && isBlank(text[end - 1]))
        --end;
    return std::string(text.substr(start, end - start));
}

// A failed read does not stop the function: the reader holds the error until the check at the end,
// and the half-filled profile is then dropped. For missing keys, username and createdAt do not
// take the struct's defaults but come from the engine and the clock.
Result<ConnectionProfile, JsonError> ConnectionProfile::fromJson(const Json &object, JsonDateForm dates)
{
    JsonReader reader(object, dates);
    ConnectionProfile profile;
    // Read ahead of username, whose default depends on the engine.
    profile.engine = reader.requiredRaw("engine", databaseEngineFromRawValue, DatabaseEngine::postgresql);
    const auto environmentText = reader.optional<std::string>("environment");
    profile.id = reader.required<Uuid>("id");
    profile.name = reader.value<std::string>("name", "");
    profile.host = reader.value<std::string>("host", "127.0.0.1");
    profile.port = reader.optional<std::int64_t>("port");
    profile.socketPath = reader.optional<std::string>("socketPath");
    profile.username = reader.value<std::string>("username", std::string(defaultUser(profile.engine)));
    profile.database = reader.value<std::string>("database", "");
    profile.filePath = reader.optional<std::string>("filePath");
    profile.tls = reader.optionalRaw<TLSMode>("tls", tlsModeFromRawValue).value_or(TLSMode::preferred);
    profile.sshHostID = reader.optional<Uuid>("sshHostID");
    profile.color = reader.optional<std::string>("color");
    profile.icon = reader.optional<std::string>("icon");
    profile.groupID = reader.optional<Uuid>("groupID");
    profile.isFavorite = reader.value<bool>("isFavorite", false);
    profile.isReadOnly = reader.value<bool>("isReadOnly", false);
    profile.isMonitored = reader.value<bool>("isMonitored", false);
    profile.savesPassword = reader.value<bool>("savesPassword", true);
    profile.authDatabase = reader.value<std::string>("authDatabase", "");
    profile.notes = reader.value<std::string>("notes", "");
    // Without the key, two reads at different moments can give different times, and so records
    // that do not compare equal.
    profile.createdAt = reader.value<Timestamp>("createdAt", Timestamp::now().wholeSeconds());
    profile.lastConnectedAt = reader.optional<Timestamp>("lastConnectedAt");
    profile.environment = storedConnectionEnvironment(environmentText);
    // Stays empty when the key is missing, which is not the same as false: effectiveKeepsHistory()
    // turns empty into true.
    profile.keepsHistory = reader.optional<bool>("keepsHistory");
    profile.fileAccessID = reader.optional<Uuid>("fileAccessID");
    profile.syncsWithICloud = reader.optional<bool>("syncsWithICloud");
    profile.tlsCertificatePath = reader.optional<std::string>("tlsCertificatePath");
    profile.tlsKeyPath = reader.optional<std::string>("tlsKeyPath");
    profile.tlsCAPath = reader.optional<std::string>("tlsCAPath");
    if (!reader.ok())
        return unexpected(*reader.error());
    return profile;
}

Json ConnectionProfile::toJson(JsonDateForm dates) const
{
    JsonWriter writer(dates);
    writer.set("id", id);
    writer.set("name", name);
    writer.set("engine", std::string(rawValue(engine)));
    writer.set("host", host);
    writer.setOptional("port", port);
    writer.setOptional("socketPath", socketPath);
    writer.set("username", username);
    writer.set("database", database);
    writer.setOptional("filePath", filePath);
    writer.set("tls", std::string(rawValue(tls)));
    writer.setOptional("sshHostID", sshHostID);
    writer.set("environment", std::string(rawValue(environment)));
    writer.setOptional("color", color);
    writer.setOptional("icon", icon);
    writer.setOptional("groupID", groupID);
    writer.set("isFavorite", isFavorite);
    writer.set("isReadOnly", isReadOnly);
    writer.set("isMonitored", isMonitored);
    writer.set("savesPassword", savesPassword);
    writer.set("authDatabase", authDatabase);
    writer.set("notes", notes);
    writer.set("createdAt", createdAt);
    writer.setOptional("lastConnectedAt", lastConnectedAt);
    writer.setOptional("keepsHistory", keepsHistory);
    writer.setOptional("fileAccessID", fileAccessID);
    writer.setOptional("syncsWithICloud", syncsWithICloud);
    writer.setOptional("tlsCertificatePath", tlsCertificatePath);
    writer.setOptional("tlsKeyPath", tlsKeyPath);
    writer.setOptional("tlsCAPath", tlsCAPath);
    return writer.take();
}

namespace {

bool isFileEngine(DatabaseEngine engine)
{
    return engine == DatabaseEngine::sqlite || engine == DatabaseEngine::duckdb;
}

// These count as remote whatever the host says, which matters because a new profile starts with
// host 127.0.0.1.
bool isHostedEngine(DatabaseEngine engine)
{
    return engine == DatabaseEngine::libsql || engine == DatabaseEngine::d1 || engine == DatabaseEngine::snowflake ||
           engine == DatabaseEngine::bigquery;
}

} // namespace

// The blank test works on a trimmed copy, while the name goes back as written, outer spaces
// included.
std::string ConnectionProfile::displayName() const
{
    if (!trimmingSpacesAndTabs(name).empty())
        return name;
    if (isFileEngine(engine) && filePath)
        return lastPathComponent(*filePath);
    if (!host.empty())
        return host;
    // Qualified, because inside the class the plain name finds this member and hides the function
    // that takes an engine.
    return std::string(pelmar::displayName(engine));
}

bool ConnectionProfile::isOnThisMac() const
{
    if (isFileEngine(engine))
        return true;
    if (isHostedEngine(engine))
        return false;
    // With an SSH server, localhost or a socket path is meant as seen from that server, so this
    // comes before both tests.
    if (sshHostID)
        return false;
    if (socketPath && !socketPath->empty())
        return true;
    return host.empty() || host == "127.0.0.1" || host == "::1" || asciiEqualsIgnoringCase(host, "localhost");
}

bool ConnectionProfile::isExternal() const
{
    return !isOnThisMac() && !sshHostID;
}

std::optional<std::int64_t> ConnectionProfile::effectivePort() const
{
    if (port)
        return port;
    if (auto fallback = defaultPort(engine))
        return *fallback;
    return std::nullopt;
}

std::string ConnectionProfile::addressText() const
{
    switch (engine) {
    case DatabaseEngine::libsql: return host;
    case DatabaseEngine::d1: return host + " · " + database;
    // With host "main" and database "sales" the text is "main.sales"; when one is empty the other
    // stands alone, with no stray dot.
    case DatabaseEngine::bigquery:
        if (host.empty())
            return database;
        return database.empty() ? host : host + "." + database;
    case DatabaseEngine::sqlite:
    case DatabaseEngine::duckdb: return filePath ? abbreviatingWithTilde(*filePath) : std::string();
    default: break;
    }
    std::string text;
    if (!username.empty())
        text += username + "@";
    if (socketPath && !socketPath->empty()) {
        text += lastPathComponent(*socketPath);
    } else {
        text += host;
        if (auto port = effectivePort())
            text += ":" + std::to_string(*port);
    }
    // Redis names its database by number, so the suffix is there even for a text that is no
    // number, as db0.
    if (engine == DatabaseEngine::redis)
        text += " · db" + std::to_string(readDecimalInteger(database).value_or(0));
    else if (!database.empty())
        text += "/" + database;
    return text;
}

std::optional<TLSFiles> ConnectionProfile::tlsFiles() const
{
    // The trimmed copy serves for the test alone; a path that passes is expanded with its outer
    // blanks kept.
    const auto usable = [](const std::optional<std::string> &path) -> std::optional<std::string> {
        if (!path || trimmingSpacesAndTabs(*path).empty())
            return std::nullopt;
        return expandingTilde(*path);
    };
    // The order follows the fields of TLSFiles: three values of one type, so a swap would still
    // compile.
    TLSFiles files{usable(tlsCertificatePath), usable(tlsKeyPath), usable(tlsCAPath)};
    if (files.isEmpty())
        return std::nullopt;
    return files;
}

// A stored choice wins, false included. Without one, a profile that points at this computer stays
// off, as the same address on another device would mean that device.
bool ConnectionProfile::effectiveSyncsWithICloud() const
{
    if (syncsWithICloud)
        return *syncsWithICloud;
    return !isOnThisMac();
}

// Starts from a full copy, so what is not reset here goes along, id, username and notes included.
// A new field that concerns just its owner needs a reset here.
ConnectionProfile ConnectionProfile::forSharing() const
{
    ConnectionProfile copy = *this;
    copy.icon.reset();
    copy.groupID.reset();
    copy.lastConnectedAt.reset();
    copy.syncsWithICloud.reset();
    copy.isFavorite = false;
    copy.isMonitored = false;
    return copy;
}

ConnectionProfile ConnectionProfile::withEditsOnto(const ConnectionProfile &opened, const ConnectionProfile &edited,
                                                   const ConnectionProfile &current, bool *overlapped)
{
    return recordWithEditsOnto(opened, edited, current, overlapped);
}

} // namespace pelmar

std::size_t std::hash<pelmar::TLSFiles>::operator()(const pelmar::TLSFiles &files) const noexcept
{
    return pelmar::hashOf(files.certificate, files.key, files.ca);
}

// Takes in the same fields as the defaulted ==. A field left out would just cause more collisions,
// but one that == ignores would give equal records different hashes. An edit can change the hash,
// so a record held by hash must be taken out before it is changed.
std::size_t std::hash<pelmar::ConnectionProfile>::operator()(const pelmar::ConnectionProfile &p) const noexcept
{
    return pelmar::hashOf(p.id, p.name, p.engine, p.host, p.port, p.socketPath, p.username, p.database, p.filePath,
                          p.tls, p.sshHostID, p.environment, p.color, p.icon, p.groupID, p.isFavorite, p.isReadOnly,
                          p.isMonitored, p.savesPassword, p.authDatabase, p.notes, p.createdAt, p.lastConnectedAt,
                          p.keepsHistory, p.fileAccessID, p.syncsWithICloud, p.tlsCertificatePath, p.tlsKeyPath,
                          p.tlsCAPath);
}
