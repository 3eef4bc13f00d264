// SharedLibrary: dlopen and dlsym, with the failure in the user's words.
#include "core/base/shared_library.h"

#include <dlfcn.h>

namespace pelmar {

SharedLibrary::SharedLibrary(const char *soname, const char *package) : m_soname(soname), m_package(package)
{
    // Local: its names never stand in for another library's; now: a missing function is found
    // here, not at its first call.
    m_handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!m_handle)
        m_failure = "Manca la libreria di sistema " + m_soname + ": installa il pacchetto " + m_package + ".";
}

void *SharedLibrary::lookup(const char *name)
{
    if (!m_handle)
        return nullptr;
    void *found = ::dlsym(m_handle, name);
    if (!found && !m_failure)
        m_failure = "La libreria di sistema " + m_soname + " non ha la funzione " + name + ": aggiorna il pacchetto " +
                    m_package + ".";
    return found;
}

} // namespace pelmar
