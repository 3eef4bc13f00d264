// LibsecretStore over libsecret's synchronous calls.
#include "core/secrets/libsecret_store.h"

#include <string>

#include "core/paths/app_paths.h"
#include "core/secrets/libsecret_library.h"

namespace pelmar {

namespace {

const SecretSchema *schema()
{
    // Matched by attributes only, so that items written by other tools with the same service and
    // account (secret-tool) are the same items.
    static const SecretSchema itemSchema = {"com.corvatinelo.pelmar.Password",
                                            SECRET_SCHEMA_DONT_MATCH_NAME,
                                            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                            0,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr};
    return &itemSchema;
}

const std::string &serviceName()
{
    static const std::string name(AppPaths::bundleIdentifier);
    return name;
}

KeychainError takeError(const LibsecretLibrary &lib, GError *error)
{
    KeychainError failure{error ? error->code : -1, error && error->message ? error->message : ""};
    if (error)
        lib.error_free(error);
    return failure;
}

// The library, or the store's error that it is missing.
Result<const LibsecretLibrary *, KeychainError> opened()
{
    auto library = libsecretLibrary();
    if (!library)
        return unexpected(KeychainError{-1, library.error()});
    return *library;
}

} // namespace

Result<std::optional<std::string>, KeychainError> LibsecretStore::find(const std::string &account)
{
    std::lock_guard lock(m_mutex);
    const auto library = opened();
    if (!library)
        return unexpected(library.error());
    const LibsecretLibrary &lib = **library;
    GError *error = nullptr;
    SecretValue *value = lib.password_lookup_binary_sync(schema(), nullptr, &error, "service", serviceName().c_str(),
                                                            "account", account.c_str(), static_cast<char *>(nullptr));
    if (error)
        return unexpected(takeError(lib, error));
    if (!value)
        return std::optional<std::string>();
    gsize length = 0;
    const gchar *bytes = lib.value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    lib.value_unref(value);
    return std::optional<std::string>(std::move(secret));
}

Result<bool, KeychainError> LibsecretStore::update(const std::string &account, std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    const auto library = opened();
    if (!library)
        return unexpected(library.error());
    const LibsecretLibrary &lib = **library;
    GHashTable *attributes = lib.hash_table_new(lib.str_hash, lib.str_equal);
    lib.hash_table_insert(attributes, const_cast<char *>("service"), const_cast<char *>(serviceName().c_str()));
    lib.hash_table_insert(attributes, const_cast<char *>("account"), const_cast<char *>(account.c_str()));
    GError *error = nullptr;
    GList *items = lib.service_search_sync(nullptr, schema(), attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              nullptr, &error);
    lib.hash_table_unref(attributes);
    if (error)
        return unexpected(takeError(lib, error));
    if (!items)
        return false;

    std::optional<KeychainError> failure;
    SecretValue *value = lib.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    for (GList *entry = items; entry; entry = entry->next) {
        auto *item = static_cast<SecretItem *>(entry->data);
        if (!failure && !lib.item_set_secret_sync(item, value, nullptr, &error))
            failure = takeError(lib, error);
        error = nullptr;
    }
    lib.value_unref(value);
    lib.list_free_full(items, lib.object_unref);
    if (failure)
        return unexpected(*failure);
    return true;
}

Result<void, KeychainError> LibsecretStore::add(const std::string &account, const std::string &label,
                                                std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    const auto library = opened();
    if (!library)
        return unexpected(library.error());
    const LibsecretLibrary &lib = **library;
    GError *error = nullptr;
    SecretValue *value = lib.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const gboolean stored = lib.password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                              nullptr, &error, "service", serviceName().c_str(),
                                                              "account", account.c_str(), static_cast<char *>(nullptr));
    lib.value_unref(value);
    if (!stored || error)
        return unexpected(takeError(lib, error));
    return {};
}

Result<void, KeychainError> LibsecretStore::remove(const std::string &account)
{
    std::lock_guard lock(m_mutex);
    const auto library = opened();
    if (!library)
        return unexpected(library.error());
    const LibsecretLibrary &lib = **library;
    GError *error = nullptr;
    // Returns false without an error when nothing matched: not a failure.
    lib.password_clear_sync(schema(), nullptr, &error, "service", serviceName().c_str(), "account", account.c_str(),
                               static_cast<char *>(nullptr));
    if (error)
        return unexpected(takeError(lib, error));
    return {};
}

} // namespace pelmar
