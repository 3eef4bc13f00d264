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
        LibsecretLibrary &f = functions;
        library.bind(f.password_lookup_binary_sync, "secret_password_lookup_binary_sync");
        library.bind(f.password_store_binary_sync, "secret_password_store_binary_sync");
        library.bind(f.password_clear_sync, "secret_password_clear_sync");
        library.bind(f.service_search_sync, "secret_service_search_sync");
        library.bind(f.item_set_secret_sync, "secret_item_set_secret_sync");
        library.bind(f.value_new, "secret_value_new");
        library.bind(f.value_get, "secret_value_get");
        library.bind(f.value_unref, "secret_value_unref");
        library.bind(f.error_free, "g_error_free");
        library.bind(f.hash_table_new, "g_hash_table_new");
        library.bind(f.hash_table_insert, "g_hash_table_insert");
        library.bind(f.hash_table_unref, "g_hash_table_unref");
        library.bind(f.str_hash, "g_str_hash");
        library.bind(f.str_equal, "g_str_equal");
        library.bind(f.list_free_full, "g_list_free_full");
        library.bind(f.object_unref, "g_object_unref");
    }
};

} // namespace

Result<const LibsecretLibrary *, std::string> libsecretLibrary()
{
    return loadedFunctions<LoadedLibsecret>();
}

} // namespace pelmar
