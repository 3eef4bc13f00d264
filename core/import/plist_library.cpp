// libplist opened on first use, every function bound.
#include "core/import/plist_library.h"

#include "core/base/shared_library.h"

namespace pelmar {

namespace {

struct LoadedPlist {
    SharedLibrary library{"libplist-2.0.so.3", "libplist3"};
    PlistLibrary functions;

    LoadedPlist()
    {
        library.bindAll(functions, {
            {&PlistLibrary::from_bin, "plist_from_bin"},
            {&PlistLibrary::from_xml, "plist_from_xml"},
            {&PlistLibrary::free, "plist_free"},
            {&PlistLibrary::get_node_type, "plist_get_node_type"},
            {&PlistLibrary::get_bool_val, "plist_get_bool_val"},
            {&PlistLibrary::get_uint_val, "plist_get_uint_val"},
            {&PlistLibrary::get_real_val, "plist_get_real_val"},
            {&PlistLibrary::get_string_ptr, "plist_get_string_ptr"},
            {&PlistLibrary::array_get_size, "plist_array_get_size"},
            {&PlistLibrary::array_get_item, "plist_array_get_item"},
            {&PlistLibrary::dict_new_iter, "plist_dict_new_iter"},
            {&PlistLibrary::dict_next_item, "plist_dict_next_item"},
        });
    }
};

} // namespace

Result<const PlistLibrary *, std::string> plistLibrary()
{
    return loadedFunctions<LoadedPlist>();
}

} // namespace pelmar
