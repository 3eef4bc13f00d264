// The functions of libzip the workbook writer calls, from the library opened at the first export
// rather than bound at start (with the compressors it pulls in).
#pragma once

#include <zip.h>

#include <string>

#include "core/base/result.h"

namespace pelmar {

struct LibzipLibrary {
    decltype(&::zip_open) open = nullptr;
    decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
    decltype(&::zip_error_strerror) error_strerror = nullptr;
    decltype(&::zip_error_fini) error_fini = nullptr;
    decltype(&::zip_strerror) strerror = nullptr;
    decltype(&::zip_discard) discard = nullptr;
    decltype(&::zip_file_add) file_add = nullptr;
    decltype(&::zip_source_free) source_free = nullptr;
    decltype(&::zip_set_file_compression) set_file_compression = nullptr;
    decltype(&::zip_source_buffer) source_buffer = nullptr;
    decltype(&::zip_source_file) source_file = nullptr;
    decltype(&::zip_close) close = nullptr;
};

// libzip opened once, at the first call from any thread; or why it cannot be.
Result<const LibzipLibrary *, std::string> libzipLibrary();

} // namespace pelmar
