// The system's font configuration (fontconfig's files and caches) read on a thread of its own,
// started before Qt sets up: Qt reads it when its font database is first used, which the first
// window otherwise waited for. Fontconfig is the library Qt's font database is built on, loaded
// with Qt; without it nothing is read here.
#pragma once

#include <thread>

namespace pelmar::app {

class FontConfigurationAhead {
public:
    FontConfigurationAhead();
    // Waits for the thread.
    ~FontConfigurationAhead();
    FontConfigurationAhead(const FontConfigurationAhead &) = delete;
    FontConfigurationAhead &operator=(const FontConfigurationAhead &) = delete;

private:
    std::thread m_thread;
};

} // namespace pelmar::app
