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
        PlistLibrary &f = functions;
        library.bind(f.from_bin, "plist_from_bin");
        library.bind(f.from_xml, "plist_from_xml");
        library.bind(f.free, "plist_free");
        library.bind(f.get_node_type, "plist_get_node_type");
        library.bind(f.get_bool_val, "plist_get_bool_val");
        library.bind(f.get_uint_val, "plist_get_uint_val");
        library.bind(f.get_real_val, "plist_get_real_val");
        library.bind(f.get_string_ptr, "plist_get_string_ptr");
        library.bind(f.array_get_size, "plist_array_get_size");
        library.bind(f.array_get_item, "plist_array_get_item");
        library.bind(f.dict_new_iter, "plist_dict_new_iter");
        library.bind(f.dict_next_item, "plist_dict_next_item");
    }
};

} // namespace

Result<const PlistLibrary *, std::string> plistLibrary()
{
    return loadedFunctions<LoadedPlist>();
}

} // namespace pelmar
