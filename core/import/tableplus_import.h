// The TablePlus import: its connection lists (property lists, any form), its exported files (JSON,
// property list, or the password-protected RNCryptor v3 container), the connections the library
// already has, and the records and secrets the chosen connections become. Key derivation takes
// two times 10,000 PBKDF2 rounds: run decryptExport() off the GUI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/hex.h"
#include "core/base/json.h"
#include "core/base/result.h"
#include "core/import/share_file.h"
#include "core/library/connection_profile.h"
#include "core/library/ssh_host_profile.h"
#include "core/secrets/keychain_item.h"

namespace pelmar {

class LibraryStore;
class Keychain;

struct TablePlusConnection {
    struct SSH {
        std::string host;
        std::optional<std::int64_t> port;
        std::string username;
        std::optional<std::string> password;
        std::optional<std::string> privateKey;
        bool operator==(const SSH &) const = default;
    };

    Uuid id;
    std::string name;
    std::optional<DatabaseEngine> engine;
    std::string driver;
    std::string host;
    std::optional<std::int64_t> port;
    std::string username;
    std::optional<std::string> password;
    std::string database;
    std::optional<std::string> filePath;
    ConnectionEnvironment environment = ConnectionEnvironment::development;
    std::optional<std::string> color;
    std::optional<SSH> ssh;
    std::optional<std::string> tlsKey;
    std::optional<std::string> tlsCertificate;
    std::optional<std::string> tlsCA;

    bool isSupported() const { return engine.has_value(); }

    // A connection when the dictionary has a "Driver" and one of "ConnectionName", "DatabaseHost",
    // "DatabasePath" (keys in any case); absent otherwise.
    static std::optional<TablePlusConnection> fromDictionary(const OrderedJson &dictionary);

    // The first library connection that is this connection, or absent (always for unsupported ones).
    std::optional<ConnectionProfile> profile(const std::vector<ConnectionProfile> &connections,
                                             const std::vector<SSHHostProfile> &hosts) const;

    bool operator==(const TablePlusConnection &) const = default;
};

struct TablePlusImportError {
    // missingLibrary: a property list, but libplist is not installed; missingOpenSsl: an encrypted
    // export, but OpenSSL is not installed.
    enum class Kind { wrongPassword, unreadable, tooLarge, missingLibrary, missingOpenSsl };
    Kind kind = Kind::unreadable;

    std::string errorDescription() const;
    ErrorText text() const { return {errorDescription(), {}, {}}; }
    bool operator==(const TablePlusImportError &) const = default;
};

struct TablePlusImportPlan {
    std::vector<ConnectionProfile> connections;
    std::vector<SSHHostProfile> hosts;
    std::vector<std::pair<KeychainItem, std::string>> secrets;
    // Chosen connections left out because a value may not reach a command line or a path.
    std::vector<ImportPlan::Refusal> refused;

    // Saves every server, then every connection, in one batch, then every secret; returns the
    // first failed secret save.
    Status apply(LibraryStore &store, const Keychain &keychain) const;
};

namespace TablePlusImport {

// "com.tinyapp.TablePlus/Data/Connections.plist" and the Setapp edition's, under the given
// folder of application data, in that order, those that exist.
std::vector<std::filesystem::path> connectionFiles(const std::filesystem::path &applicationData);
// The same under $XDG_DATA_HOME (~/.local/share). A list over 16 MiB gives nothing.
std::vector<TablePlusConnection> localConnections();
std::vector<TablePlusConnection> localConnections(const std::filesystem::path &applicationData);

// A property list (binary or XML) as JSON values: dictionaries keep their order; dates, data and
// identifiers become null. Absent when the bytes are not a property list, nest deeper than 128,
// stand for more than 2^20 nodes once shared objects are copied (binary), or hold a dictionary of
// more than 65,536 keys (XML).
std::optional<OrderedJson> parsePropertyList(std::string_view bytes);
// Every connection dictionary found at any depth, in document order.
std::vector<TablePlusConnection> collectConnections(const OrderedJson &value);

// Readers over a dictionary whose keys were lowered: the first non-empty text (a number as its
// decimal text) among `keys`; a yes/no switch.
std::optional<std::string> text(std::initializer_list<std::string_view> keys, const OrderedJson &dictionary);
bool flag(std::string_view key, const OrderedJson &dictionary);
std::optional<DatabaseEngine> engineForDriver(std::string_view driver);

// More than 16 MiB are refused unread (tooLarge).
Result<std::vector<TablePlusConnection>, TablePlusImportError>
decryptExport(std::string_view bytes, const std::optional<std::string> &password);
Result<std::string, TablePlusImportError> decryptPayload(std::string_view bytes, std::string_view password);
// PBKDF2 with HMAC-SHA-1, 10,000 rounds, 32 bytes, over the password's UTF-8 bytes.
Bytes deriveKey(std::string_view password, std::span<const std::uint8_t> salt);

TablePlusImportPlan importPlan(const std::vector<TablePlusConnection> &chosen,
                               const std::vector<SSHHostProfile> &existing);

} // namespace TablePlusImport

} // namespace pelmar
