// DatabaseConnector: the one door from connect parameters to a live session. Picks the driver by
// engine, opens it and hands back the session; a transport failure reaches the caller as the
// Italian advice of NetworkErrors, every other failure unchanged.
#pragma once

#include <memory>
#include <string>

#include "core/library/database_engine.h"
#include "core/session/database_session.h"
#include "drivers/connect/connect_parameters.h"

namespace pelmar {

class DatabaseConnector {
public:
    DatabaseConnector() = delete;

    // A new, independent session per call; nothing is cached between calls.
    static SessionResult<std::shared_ptr<DatabaseSession>> open(const ConnectParameters &parameters);

    // Whether this build has a driver for the engine.
    static bool canOpen(DatabaseEngine engine);

    // The refusal for an engine without a driver in this build: names the engine.
    static ConnectionError unavailable(DatabaseEngine engine);
};

} // namespace pelmar
