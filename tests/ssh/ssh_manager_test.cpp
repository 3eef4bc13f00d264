// SSHManager: one master per server id, replaced when the destination changes, pins, stops.
#include <gtest/gtest.h>

#include "core/library/ssh_host_profile.h"
#include "ssh/session/ssh_manager.h"

namespace pelmar {
namespace {

SSHHostProfile server(const std::string &hostname)
{
    SSHHostProfile host;
    host.id = Uuid::random();
    host.hostname = hostname;
    host.username = "anna";
    return host;
}

TEST(SSHManager, OneMasterPerServerReplacedWhenTheDestinationChanges)
{
    SSHManager manager;
    SSHHostProfile host = server("db.example.com");
    EXPECT_EQ(manager.existingMaster(host.id), nullptr);
    EXPECT_EQ(manager.existingMaster(host.id), nullptr);

    auto first = manager.master(host);
    EXPECT_EQ(manager.master(host), first);
    EXPECT_EQ(manager.existingMaster(host.id), first);
    EXPECT_EQ(first->destination(), SSHDestination::fromHost(host));

    host.port = 2222;
    auto second = manager.master(host);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->state(), SSHMaster::State::idle());
    EXPECT_EQ(first->state(), SSHMaster::State::idle());
    EXPECT_EQ(manager.existingMaster(host.id), second);
    EXPECT_EQ(second->controlPath(), first->controlPath());

    manager.disconnect(Uuid::random()); // no master: nothing happens
    manager.disconnect(host.id);
    EXPECT_EQ(manager.existingMaster(host.id), nullptr);
}

TEST(SSHManager, PinsConnectedHostsAndDisconnectAll)
{
    SSHManager manager;
    SSHHostProfile pinnedHost = server("pinned.example.com");
    auto pinned = SSHMaster::create(SSHDestination::fromHost(pinnedHost));
    manager.pin(pinned, pinnedHost.id);
    pinnedHost.port = 9;
    EXPECT_EQ(manager.master(pinnedHost), pinned);
    EXPECT_EQ(manager.existingMaster(pinnedHost.id), nullptr);

    // A master that failed to start is not connected.
    SSHHostProfile unsafe = server("-oProxyCommand=x");
    auto failing = manager.master(unsafe);
    EXPECT_FALSE(failing->connect(false));
    EXPECT_EQ(failing->state().kind, SSHMaster::State::Kind::failed);

    SSHHostProfile other = server("other.example.com");
    auto idle = manager.master(other);
    EXPECT_TRUE(manager.connectedHosts().empty());

    manager.disconnectAll();
    EXPECT_EQ(manager.existingMaster(unsafe.id), nullptr);
    EXPECT_EQ(manager.existingMaster(other.id), nullptr);
    EXPECT_EQ(failing->state(), SSHMaster::State::idle());
    EXPECT_EQ(manager.master(pinnedHost), pinned);
    manager.disconnect(pinnedHost.id);
    EXPECT_EQ(manager.master(pinnedHost), pinned);
    manager.disconnectAll(); // empty: returns at once
    EXPECT_NE(manager.master(other), idle);
}

} // namespace
} // namespace pelmar
