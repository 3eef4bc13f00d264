// LibsecretStore over libsecret's synchronous calls.
#include "core/secrets/libsecret_store.h"

#include <libsecret/secret.h>

#include <string>

#include "core/paths/app_paths.h"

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

KeychainError takeError(GError *error)
{
    KeychainError failure{error ? error->code : -1, error && error->message ? error->message : ""};
    if (error)
        g_error_free(error);
    return failure;
}

} // namespace

Result<std::optional<std::string>, KeychainError> LibsecretStore::find(const std::string &account)
{
    std::lock_guard lock(m_mutex);
    GError *error = nullptr;
    SecretValue *value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", serviceName().c_str(),
                                                            "account", account.c_str(), static_cast<char *>(nullptr));
    if (error)
        return unexpected(takeError(error));
    if (!value)
        return std::optional<std::string>();
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
}

Result<bool, KeychainError> LibsecretStore::update(const std::string &account, std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char *>("service"), const_cast<char *>(serviceName().c_str()));
    g_hash_table_insert(attributes, const_cast<char *>("account"), const_cast<char *>(account.c_str()));
    GError *error = nullptr;
    GList *items = secret_service_search_sync(nullptr, schema(), attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    if (error)
        return unexpected(takeError(error));
    if (!items)
        return false;

    std::optional<KeychainError> failure;
    SecretValue *value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    for (GList *entry = items; entry; entry = entry->next) {
        auto *item = static_cast<SecretItem *>(entry->data);
        if (!failure && !secret_item_set_secret_sync(item, value, nullptr, &error))
            failure = takeError(error);
        error = nullptr;
    }
    secret_value_unref(value);
    g_list_free_full(items, g_object_unref);
    if (failure)
        return unexpected(*failure);
    return true;
}

Result<void, KeychainError> LibsecretStore::add(const std::string &account, const std::string &label,
                                                std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    GError *error = nullptr;
    SecretValue *value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                              nullptr, &error, "service", serviceName().c_str(),
                                                              "account", account.c_str(), static_cast<char *>(nullptr));
    secret_value_unref(value);
    if (!stored || error)
        return unexpected(takeError(error));
    return {};
}

Result<void, KeychainError> LibsecretStore::remove(const std::string &account)
{
    std::lock_guard lock(m_mutex);
    GError *error = nullptr;
    // Returns false without an error when nothing matched: not a failure.
    secret_password_clear_sync(schema(), nullptr, &error, "service", serviceName().c_str(), "account", account.c_str(),
                               static_cast<char *>(nullptr));
    if (error)
        return unexpected(takeError(error));
    return {};
}

} // namespace pelmar
