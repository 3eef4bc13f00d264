// libzip opened on first use, every function bound.
#include "export/xlsx/libzip_library.h"

#include "core/base/shared_library.h"

namespace pelmar {

namespace {

struct LoadedLibzip {
    SharedLibrary library{"libzip.so.4", "libzip4"};
    LibzipLibrary functions;

    LoadedLibzip()
    {
        LibzipLibrary &f = functions;
        library.bind(f.open, "zip_open");
        library.bind(f.error_init_with_code, "zip_error_init_with_code");
        library.bind(f.error_strerror, "zip_error_strerror");
        library.bind(f.error_fini, "zip_error_fini");
        library.bind(f.strerror, "zip_strerror");
        library.bind(f.discard, "zip_discard");
        library.bind(f.file_add, "zip_file_add");
        library.bind(f.source_free, "zip_source_free");
        library.bind(f.set_file_compression, "zip_set_file_compression");
        library.bind(f.source_buffer, "zip_source_buffer");
        library.bind(f.source_file, "zip_source_file");
        library.bind(f.close, "zip_close");
    }
};

} // namespace

Result<const LibzipLibrary *, std::string> libzipLibrary()
{
    return loadedFunctions<LoadedLibzip>();
}

} // namespace pelmar
