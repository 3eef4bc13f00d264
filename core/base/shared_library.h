// SharedLibrary: a system library opened on first use instead of bound at the program's start, so
// that the start does not pay for loading it and everything it pulls in. Its functions are looked
// up by name once; a library or function that is missing reads as an Italian text that names the
// package to install.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace pelmar {

// One row of a library's table of functions: the member of the record that holds the function and
// the name the library exports it under.
template <typename Functions> struct LibraryFunction {
    template <typename Function>
    LibraryFunction(Function *Functions::*member, const char *name)
        : name(name), assign([member](Functions &functions, void *address) {
              functions.*member = reinterpret_cast<Function *>(address);
          })
    {
    }
    const char *name;
    std::function<void(Functions &, void *)> assign;
};

class SharedLibrary {
public:
    // Opens `soname` (e.g. "libcurl.so.4"); `package` is the Debian package that holds it.
    SharedLibrary(const char *soname, const char *package);
    // The library stays loaded for the process's life: the libraries opened this way keep global
    // state of their own (threads, type systems) that unloading would leave dangling.
    ~SharedLibrary() = default;
    SharedLibrary(const SharedLibrary &) = delete;
    SharedLibrary &operator=(const SharedLibrary &) = delete;

    // Points `function` at the library's function `name`; a missing one is remembered as the failure.
    template <typename Function> void bind(Function *&function, const char *name)
    {
        function = reinterpret_cast<Function *>(lookup(name));
    }

    // Points every member of `functions` that `table` names at the library's function of that
    // name; answers failure(): the library missing, or the first name it lacks.
    template <typename Functions>
    const std::optional<std::string> &bindAll(Functions &functions,
                                              std::initializer_list<LibraryFunction<Functions>> table)
    {
        for (const LibraryFunction<Functions> &row : table)
            row.assign(functions, lookup(row.name));
        return m_failure;
    }

    // Why the library cannot be used, or nothing when it was opened and every bound name found.
    const std::optional<std::string> &failure() const { return m_failure; }

private:
    void *lookup(const char *name);

    void *m_handle = nullptr;
    std::string m_soname;
    std::string m_package;
    std::optional<std::string> m_failure;
};

// The functions bound by a `Loaded` (its SharedLibrary `library` and the `functions` it bound),
// which is made at the first call and kept for the process's life; or why the library cannot be
// used.
template <typename Loaded> Result<const decltype(Loaded::functions) *, std::string> loadedFunctions()
{
    // A static's first use is thread-safe.
    static const Loaded loaded;
    if (loaded.library.failure())
        return unexpected(*loaded.library.failure());
    return &loaded.functions;
}

} // namespace pelmar
