// The functions of libsecret (and of the GLib it rests on) the keyring store calls, from the
// library opened at the first keyring call rather than bound at start.
#pragma once

#include <libsecret/secret.h>

#include <string>

#include "core/base/result.h"

namespace pelmar {

struct LibsecretLibrary {
    decltype(&::secret_password_lookup_binary_sync) password_lookup_binary_sync = nullptr;
    decltype(&::secret_password_store_binary_sync) password_store_binary_sync = nullptr;
    decltype(&::secret_password_clear_sync) password_clear_sync = nullptr;
    decltype(&::secret_service_search_sync) service_search_sync = nullptr;
    decltype(&::secret_item_set_secret_sync) item_set_secret_sync = nullptr;
    decltype(&::secret_value_new) value_new = nullptr;
    decltype(&::secret_value_get) value_get = nullptr;
    decltype(&::secret_value_unref) value_unref = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::g_hash_table_new) hash_table_new = nullptr;
    decltype(&::g_hash_table_insert) hash_table_insert = nullptr;
    decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
    decltype(&::g_str_hash) str_hash = nullptr;
    decltype(&::g_str_equal) str_equal = nullptr;
    decltype(&::g_list_free_full) list_free_full = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
};

// libsecret opened once, at the first call from any thread; or why it cannot be.
Result<const LibsecretLibrary *, std::string> libsecretLibrary();

} // namespace pelmar
