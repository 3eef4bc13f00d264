#include "app/shell/font_configuration_ahead.h"

#include <dlfcn.h>

namespace pelmar::app {

FontConfigurationAhead::FontConfigurationAhead()
{
    // Looked up among the libraries already loaded rather than linked: it is Qt's, whichever
    // fontconfig Qt was built with. Its first initialisation is thread-safe, and the later ones
    // (Qt's own) return at once.
    using Initialise = int (*)();
    const auto initialise = reinterpret_cast<Initialise>(::dlsym(RTLD_DEFAULT, "FcInit"));
    if (initialise)
        m_thread = std::thread([initialise] { (void)initialise(); });
}

FontConfigurationAhead::~FontConfigurationAhead()
{
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace pelmar::app
