// A MongoDB session on tests/peers/mongo_hostile_peer.py (plain TCP on the loopback address).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "drivers/mongo/mongo_session.h"

namespace pelmar::test {

inline std::shared_ptr<MongoSession> openHostileMongo(int port)
{
    auto opened =
        MongoSession::open(ConnectParameters(DatabaseEngine::mongodb, WireEndpoint::tcp("127.0.0.1", port), "",
                                             std::nullopt, "", TLSMode::disabled, std::nullopt, {}, false));
    EXPECT_TRUE(opened.hasValue()) << (opened ? "" : errorMessage(opened.error()));
    return opened ? *opened : nullptr;
}

} // namespace pelmar::test
