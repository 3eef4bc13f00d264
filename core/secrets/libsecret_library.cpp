// libsecret opened on first use: its functions and GLib's, found through the one handle (a
// lookup searches the library's own dependencies too).
#include "core/secrets/libsecret_library.h"

#include "core/base/shared_library.h"

namespace pelmar {

namespace {

struct LoadedLibsecret {
    SharedLibrary library{"libsecret-1.so.0", "libsecret-1-0"};
    LibsecretLibrary functions;

    LoadedLibsecret()
    {
        library.bindAll(functions, {
            {&LibsecretLibrary::password_lookup_binary_sync, "secret_password_lookup_binary_sync"},
            {&LibsecretLibrary::password_store_binary_sync, "secret_password_store_binary_sync"},
            {&LibsecretLibrary::password_clear_sync, "secret_password_clear_sync"},
            {&LibsecretLibrary::service_search_sync, "secret_service_search_sync"},
            {&LibsecretLibrary::item_set_secret_sync, "secret_item_set_secret_sync"},
            {&LibsecretLibrary::value_new, "secret_value_new"},
            {&LibsecretLibrary::value_get, "secret_value_get"},
            {&LibsecretLibrary::value_unref, "secret_value_unref"},
            {&LibsecretLibrary::error_free, "g_error_free"},
            {&LibsecretLibrary::hash_table_new, "g_hash_table_new"},
            {&LibsecretLibrary::hash_table_insert, "g_hash_table_insert"},
            {&LibsecretLibrary::hash_table_unref, "g_hash_table_unref"},
            {&LibsecretLibrary::str_hash, "g_str_hash"},
            {&LibsecretLibrary::str_equal, "g_str_equal"},
            {&LibsecretLibrary::list_free_full, "g_list_free_full"},
            {&LibsecretLibrary::object_unref, "g_object_unref"},
        });
    }
};

} // namespace

Result<const LibsecretLibrary *, std::string> libsecretLibrary()
{
    return loadedFunctions<LoadedLibsecret>();
}

} // namespace pelmar
