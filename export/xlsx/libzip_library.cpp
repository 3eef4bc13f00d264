// libzip opened on first use, every function bound.
#include "export/xlsx/libzip_library.h"

#include "core/base/shared_library.h"

namespace pelmar {

namespace {

// Ties libzip's function table to the shared library that fills it. The constructor looks up each
// function by its exported name, and libzipLibrary passes out the finished table through
// loadedFunctions, or the text of why there is none.
struct LoadedLibzip {
    SharedLibrary library{"libzip.so.4", "libzip4"};
    LibzipLibrary functions;

    LoadedLibzip()
    {
        // Each pair joins a table member to its symbol; a function added to LibzipLibrary needs a
        // line here, or its pointer keeps the null it starts with.
        library.bindAll(functions, {
            {&LibzipLibrary::open, "zip_open"},
            {&LibzipLibrary::error_init_with_code, "zip_error_init_with_code"},
            {&LibzipLibrary::error_strerror, "zip_error_strerror"},
            {&LibzipLibrary::error_fini, "zip_error_fini"},
            {&LibzipLibrary::strerror, "zip_strerror"},
            {&LibzipLibrary::discard, "zip_discard"},
            {&LibzipLibrary::file_add, "zip_file_add"},
            {&LibzipLibrary::source_free, "zip_source_free"},
            {&LibzipLibrary::set_file_compression, "zip_set_file_compression"},
            {&LibzipLibrary::source_buffer, "zip_source_buffer"},
            {&LibzipLibrary::source_file, "zip_source_file"},
            {&LibzipLibrary::close, "zip_close"},
        });
    }
};

} // namespace

Result<const LibzipLibrary *, std::string> libzipLibrary()
{
    return loadedFunctions<LoadedLibzip>();
}

} // namespace pelmar
