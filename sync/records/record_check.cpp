// Checks of records from the cloud store.
#include "sync/records/record_check.h"

#include <system_error>

#include "core/base/unicode.h"
#include "core/import/outside_record_check.h"
#include "core/library/connection_group.h"
#include "core/safety/outside_value.h"
#include "sync/catalog/saved_query_json.h"
#include "sync/ledger/sync_kind.h"

namespace pelmar::RecordCheck {

namespace {

using namespace OutsideValue;

// The limit counts bytes, not characters: 1024 pass, 1025 do not. An empty name passes.
std::optional<std::string> nameProblem(const std::string &name, const char *label)
{
    if (name.size() > maxNameBytes)
        return std::string("Il campo «") + label + "» è troppo lungo.";
    if (hasControlOrLineBreak(name))
        return std::string("Il campo «") + label + "» contiene caratteri di controllo.";
    return std::nullopt;
}

// An absent or empty path means that none is set, so there is nothing to check.
std::optional<std::string> pathProblem(const std::optional<std::string> &path, const char *label)
{
    if (!path || path->empty())
        return std::nullopt;
    return argumentProblem(*path, label);
}

// The comparison is between texts, not parsed ids, so another spelling of the same id is refused
// as well.
std::optional<std::string> identityProblem(const std::string &identity, const Uuid &id)
{
    // The identity in the name is the canonical text of the payload's id: a record cannot
    // overwrite another item than the one it is named after.
    if (identity != id.text())
        return std::string("Il nome del record non corrisponde all'identità che contiene.");
    return std::nullopt;
}

// Callers run this first and stop on a problem; only after that may they dereference the decoded
// value.
template <typename T> std::optional<std::string> decodeProblem(const Result<T, JsonError> &decoded)
{
    if (decoded)
        return std::nullopt;
    return "Il contenuto del record non è valido: " + errorMessage(decoded.error().text());
}

// Decoding and identity come first, because the later checks read the profile's members. The first
// problem found is the one reported.
std::optional<std::string> connectionProblem(const Json &object, const std::string &identity)
{
    const auto profile = ConnectionProfile::fromJson(object);
    if (auto problem = decodeProblem(profile))
        return problem;
    if (auto problem = identityProblem(identity, profile->id))
        return problem;
    if (auto problem = nameProblem(profile->name, "nome"))
        return problem;
    // The qualified name picks the check for profiles in the outer namespace, not this namespace's
    // own function of the same name, which takes a RemoteItem.
    if (auto problem = pelmar::refusalReason(*profile))
        return problem;
    // The pairs hold pointers to the profile's own members, so no path is copied; the label is
    // what the message shows for that field.
    for (const auto &[path, label] : {std::pair{&profile->filePath, "file"}, {&profile->socketPath, "socket"},
                                      {&profile->tlsCertificatePath, "certificato TLS"},
                                      {&profile->tlsKeyPath, "chiave TLS"}, {&profile->tlsCAPath, "CA TLS"}})
        if (auto problem = pathProblem(*path, label))
            return problem;
    // Unlike the optional paths, the database is checked even when it is empty.
    if (auto problem = argumentProblem(profile->database, "database"))
        return problem;
    return std::nullopt;
}

std::optional<std::string> hostProblem(const Json &object, const std::string &identity)
{
    const auto host = SSHHostProfile::fromJson(object);
    if (auto problem = decodeProblem(host))
        return problem;
    if (auto problem = identityProblem(identity, host->id))
        return problem;
    if (auto problem = nameProblem(host->name, "nome"))
        return problem;
    // The accesses are nested items with names of their own, so each is held to the same length
    // and character rules as the host's name.
    for (const SSHFileAccess &access : host->fileAccesses) {
        if (auto problem = nameProblem(access.name, "nome dell'accesso SFTP"))
            return problem;
        // A remote folder gets the name rules rather than the path check used for a connection's
        // files.
        if (access.remoteFolder)
            if (auto problem = nameProblem(*access.remoteFolder, "cartella remota"))
                return problem;
    }
    // The general host check runs last and its answer is the result: absent when the host passes.
    return pelmar::refusalReason(*host);
}

std::optional<std::string> preferencesProblem(const Json &object, const std::string &identity)
{
    // Preferences have no id of their own: they are one record whose identity is the fixed word
    // "global".
    if (identity != "global")
        return std::string("Il nome del record delle preferenze non è valido.");
    for (const auto &[key, value] : object.items()) {
        // Numbers and booleans pass whatever their value. Null, arrays and nested objects fall to
        // the next test and are refused, so the preferences stay a flat object.
        if (value.is_number() || value.is_boolean())
            continue;
        if (!value.is_string())
            return "La preferenza «" + key + "» non è un testo né un numero.";
        // The reference avoids a copy and relies on the string test above, since get_ref throws on
        // another type.
        const auto &text = value.get_ref<const std::string &>();
        if (text.size() > maxPreferenceTextBytes || hasControlOrLineBreak(text))
            return "La preferenza «" + key + "» non è un valore valido.";
    }
    return std::nullopt;
}

std::optional<std::string> iconProblem(const std::filesystem::path &asset)
{
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link is refused even when it points to a
    // regular file. A missing file is refused here too.
    const auto status = std::filesystem::symlink_status(asset, error);
    if (error || !std::filesystem::is_regular_file(status))
        return std::string("L'icona ricevuta non è un file.");
    const auto size = std::filesystem::file_size(asset, error);
    if (error || size > maxIconBytes)
        return std::string("L'icona ricevuta è troppo grande.");
    return std::nullopt;
}

} // namespace

// Checks go from cheap to costly: name, kind, size, encoding, JSON, the kind's own rules, then the
// icon on disk. The first problem ends the check, so later steps can rely on the earlier ones.
std::optional<std::string> refusalReason(const RemoteItem &item)
{
    if (item.recordName.size() > maxRecordNameBytes || hasControlOrLineBreak(item.recordName))
        return std::string("Il nome del record non è valido.");
    const auto parsed = SyncKinds::parse(item.recordName);
    if (!parsed)
        return std::string("Il record è di un tipo sconosciuto.");
    // The size is tested before the text is scanned or parsed, so neither step works on more than
    // the limit.
    if (item.payload.size() > maxPayloadBytes)
        return std::string("Il record è troppo grande.");
    if (!isValidUTF8(item.payload))
        return std::string("Il contenuto del record non è testo UTF-8.");
    auto parsedJSON = parseOutsideJSON(item.payload, 32);
    if (!parsedJSON || !parsedJSON->is_object())
        return std::string("Il contenuto del record non è un oggetto JSON valido.");
    const Json &object = *parsedJSON;
    const auto &[kind, identity] = *parsed;
    std::optional<std::string> problem;
    // A kind added to SyncKind needs a case here: without one `problem` stays absent and the
    // payload passes with no check of its identity or names.
    switch (kind) {
    case SyncKind::connection: problem = connectionProblem(object, identity); break;
    case SyncKind::host: problem = hostProblem(object, identity); break;
    // Each step runs only if the one before found nothing, so the group is dereferenced only once
    // it has decoded. Folders and saved queries follow the same pattern.
    case SyncKind::group: {
        const auto group = ConnectionGroup::fromJson(object);
        problem = decodeProblem(group);
        if (!problem)
            problem = identityProblem(identity, group->id);
        if (!problem)
            problem = nameProblem(group->name, "nome del gruppo");
        break;
    }
    case SyncKind::folder: {
        const auto folder = SavedQueryJson::folderFromJson(object);
        problem = decodeProblem(folder);
        if (!problem)
            problem = identityProblem(identity, folder->id);
        if (!problem)
            problem = nameProblem(folder->name, "nome della cartella");
        break;
    }
    case SyncKind::savedQuery: {
        const auto query = SavedQueryJson::queryFromJson(object);
        problem = decodeProblem(query);
        if (!problem)
            problem = identityProblem(identity, query->id);
        if (!problem)
            problem = nameProblem(query->name, "nome della query");
        break;
    }
    case SyncKind::preferences: problem = preferencesProblem(object, identity); break;
    }
    if (problem)
        return problem;
    // Reached only when the payload has passed; an item of any kind may carry an asset, and it is
    // held to the same limits.
    if (item.assetPath)
        return iconProblem(*item.assetPath);
    return std::nullopt;
}

} // namespace pelmar::RecordCheck
