// The connection to the desktop's session bus made on a thread of its own as soon as Qt is set
// up: the first window's first text asks whether accessibility is on, which connects to the bus
// and waits for it (a bus started on demand when there is none: a couple of milliseconds). The
// window is built meanwhile and finds the connection made, or being made.
#pragma once

#include <thread>

namespace pelmar::app {

class SessionBusAhead {
public:
    // Once the application object exists.
    SessionBusAhead();
    // Waits for the thread; before the application object goes.
    ~SessionBusAhead();
    SessionBusAhead(const SessionBusAhead &) = delete;
    SessionBusAhead &operator=(const SessionBusAhead &) = delete;

private:
    std::thread m_thread;
};

} // namespace pelmar::app
