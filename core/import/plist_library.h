// The functions of libplist the TablePlus import calls, from the library opened at the first
// property list read rather than bound at the program's start.
#pragma once

#include <plist/plist.h>

#include <string>

#include "core/base/result.h"

namespace pelmar {

struct PlistLibrary {
    decltype(&::plist_from_bin) from_bin = nullptr;
    decltype(&::plist_from_xml) from_xml = nullptr;
    decltype(&::plist_free) free = nullptr;
    decltype(&::plist_get_node_type) get_node_type = nullptr;
    decltype(&::plist_get_bool_val) get_bool_val = nullptr;
    decltype(&::plist_get_uint_val) get_uint_val = nullptr;
    decltype(&::plist_get_real_val) get_real_val = nullptr;
    decltype(&::plist_get_string_ptr) get_string_ptr = nullptr;
    decltype(&::plist_array_get_size) array_get_size = nullptr;
    decltype(&::plist_array_get_item) array_get_item = nullptr;
    decltype(&::plist_dict_new_iter) dict_new_iter = nullptr;
    decltype(&::plist_dict_next_item) dict_next_item = nullptr;
};

// libplist opened once, at the first call from any thread; or why it cannot be.
Result<const PlistLibrary *, std::string> plistLibrary();

} // namespace pelmar
