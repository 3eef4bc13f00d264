// Host facts: the parser's reading of every key, the volume filter, and the script on this
// machine and through the test server under each login shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "core/process/process_runner.h"
#include "host/facts/host_probe.h"
#include "tests/host/host_test_support.h"

namespace pelmar {
namespace {

using test::HostSSH;

TEST(HostProbe, EmptyOutputKeepsEveryDefault)
{
    const auto before = std::chrono::system_clock::now();
    const HostSnapshot snapshot = HostProbe::parse("");
    HostSnapshot defaults;
    defaults.takenAt = snapshot.takenAt;
    EXPECT_EQ(snapshot, defaults);
    EXPECT_GE(snapshot.takenAt, before);
    EXPECT_FALSE(snapshot.cpuPercent);
    EXPECT_FALSE(snapshot.memoryUsedFraction()) << "no figures: no fraction";
    EXPECT_EQ((HostSnapshot::Disk{"/", 0, 5, 0}.usedFraction()), 0);
}

TEST(HostProbe, ReadsEachKeyAndFallsBackOnUnreadableValues)
{
    struct Case {
        std::string output;
        std::function<void(const HostSnapshot &)> check;
    };
    const std::vector<Case> cases = {
        {"cpu=-3", [](const HostSnapshot &s) { EXPECT_EQ(s.cpuPercent, 0.0); }},
        {"cpu=250", [](const HostSnapshot &s) { EXPECT_EQ(s.cpuPercent, 100.0); }},
        {"cpu=12.5\ncpu=busy", [](const HostSnapshot &s) { EXPECT_FALSE(s.cpuPercent); }},
        {"cpu=nan", [](const HostSnapshot &s) { EXPECT_FALSE(s.cpuPercent); }},
        {"cpus=abc", [](const HostSnapshot &s) { EXPECT_EQ(s.cpuCount, 0); }},
        {"cpus=4.0", [](const HostSnapshot &s) { EXPECT_EQ(s.cpuCount, 0); }},
        {"cpus=+8", [](const HostSnapshot &s) { EXPECT_EQ(s.cpuCount, 8); }},
        {"cpus=99999999999999999999", [](const HostSnapshot &s) { EXPECT_EQ(s.cpuCount, 0); }},
        {"load=0.50  x 1.25",
         [](const HostSnapshot &s) {
             EXPECT_EQ(s.load, (std::vector<double>{0.5, 1.25}));
         }},
        {"mem_total=2.5e2", [](const HostSnapshot &s) { EXPECT_EQ(s.memoryTotal, 250); }},
        {"mem_total=", [](const HostSnapshot &s) { EXPECT_EQ(s.memoryTotal, 0); }},
        {"mem_total=1e300\nswap_free=inf",
         [](const HostSnapshot &s) {
             EXPECT_EQ(s.memoryTotal, 0);
             EXPECT_EQ(s.swapFree, 0);
         }},
        {"mem_total=1000\nmem_available=250", [](const HostSnapshot &s) { EXPECT_EQ(s.memoryUsedFraction(), 0.75); }},
        // An available figure missing or beyond the total makes no fraction.
        {"mem_total=1000", [](const HostSnapshot &s) { EXPECT_FALSE(s.memoryUsedFraction()); }},
        {"mem_total=1000\nmem_available=4000", [](const HostSnapshot &s) { EXPECT_FALSE(s.memoryUsedFraction()); }},
        {"mem_total=1000\nmem_available=-1", [](const HostSnapshot &s) { EXPECT_FALSE(s.memoryUsedFraction()); }},
        {"mem_total=1000\nmem_available=1000", [](const HostSnapshot &s) { EXPECT_EQ(s.memoryUsedFraction(), 0); }},
        {"distro=a=b", [](const HostSnapshot &s) { EXPECT_EQ(s.distribution, "a=b"); }},
        {"distro=\"Debian GNU/Linux 12 (bookworm)\"",
         [](const HostSnapshot &s) { EXPECT_EQ(s.distribution, "Debian GNU/Linux 12 (bookworm)"); }},
        {" os=Darwin\nos= \tLinux\xC2\xA0 ", [](const HostSnapshot &s) { EXPECT_EQ(s.operatingSystem, "Linux"); }},
        {"hostname=a\r\nkernel=6.1\x0B"
         "uptime=12.5\xE2\x80\xA8"
         "cpus=2",
         [](const HostSnapshot &s) {
             EXPECT_EQ(s.hostname, "a");
             EXPECT_EQ(s.kernel, "6.1");
             EXPECT_EQ(s.uptime, 12.5);
             EXPECT_EQ(s.cpuCount, 2);
         }},
        {"disk=/a|10|3\ndisk=/b|0|1|1\ndisk=/c|1.5|1|1\ndisk=/d|100|x|y\ndisk=/e||100|60|40",
         [](const HostSnapshot &s) {
             EXPECT_EQ(s.disks, (std::vector<HostSnapshot::Disk>{{"/d", 100, 0, 0}, {"/e", 100, 60, 40}}));
             EXPECT_EQ(s.disks[1].usedFraction(), 0.6);
         }},
        {"os=Darwin\ndisk=/|100|10|90\ndisk=/System/Volumes/Data|200|150|50",
         [](const HostSnapshot &s) {
             EXPECT_TRUE(s.isMac());
             EXPECT_EQ(s.disks, (std::vector<HostSnapshot::Disk>{{"/", 200, 150, 50}}));
         }},
        {"os=Linux\ndisk=/|100|10|90\ndisk=/System/Volumes/Data|200|150|50",
         [](const HostSnapshot &s) { EXPECT_EQ(s.disks.size(), 2u); }},
        {"os=Darwin\ndisk=/|100|10|90",
         [](const HostSnapshot &s) {
             EXPECT_EQ(s.disks, (std::vector<HostSnapshot::Disk>{{"/", 100, 10, 90}}));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        c.check(HostProbe::parse(c.output));
    }
}

TEST(HostProbe, KeepsVolumesByWholePathComponents)
{
    for (const std::string path : {"/run/lock", "/snap/core/1", "/boot/efi", "/System/Volumes/VM", "/private/var/vm",
                                   "/var/lib/docker/overlay", "/dev", "/proc", "/System/Volumes/Preboot"})
        EXPECT_FALSE(HostProbe::keepsVolume(path)) << path;
    for (const std::string path :
         {"/", "/boot", "/home", "/Volumes/Backup", "/snapshots", "/devdata", "/System/Volumes/Data"})
        EXPECT_TRUE(HostProbe::keepsVolume(path)) << path;
}

TEST(HostProbe, SnapshotsOfTheSameTextDifferInTheirMoment)
{
    const HostSnapshot first = HostProbe::parse("os=Linux\ndisk=/|100|10|90");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const HostSnapshot second = HostProbe::parse("os=Linux\ndisk=/|100|10|90");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.disks, second.disks);
}

// The facts of this machine, compared with what its own tools say.
void expectThisMachine(const HostSnapshot &snapshot)
{
    auto uname = ProcessRunner::run("/bin/uname", {"-r"});
    ASSERT_TRUE(uname);
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    EXPECT_EQ(snapshot.operatingSystem, "Linux");
    EXPECT_EQ(snapshot.kernel + "\n", uname->stdoutBytes);
    EXPECT_EQ(snapshot.hostname, name);
    EXPECT_FALSE(snapshot.distribution.empty());
    EXPECT_EQ(snapshot.cpuCount, static_cast<std::int64_t>(std::thread::hardware_concurrency()));
    EXPECT_GT(snapshot.uptime, 0);
    EXPECT_EQ(snapshot.load.size(), 3u);
    ASSERT_TRUE(snapshot.cpuPercent);
    EXPECT_GE(*snapshot.cpuPercent, 0);
    EXPECT_GT(snapshot.memoryTotal, 1 << 20);
    EXPECT_GT(snapshot.memoryAvailable, 0);
    EXPECT_LE(snapshot.memoryAvailable, snapshot.memoryTotal);
    EXPECT_EQ(snapshot.memoryTotal % 1024, 0);
    ASSERT_FALSE(snapshot.disks.empty());
    bool root = false;
    for (const auto &disk : snapshot.disks) {
        EXPECT_TRUE(HostProbe::keepsVolume(disk.mountPoint)) << disk.mountPoint;
        EXPECT_GT(disk.size, 0);
        root = root || disk.mountPoint == "/";
    }
    EXPECT_TRUE(root);
}

TEST(HostProbe, ReadsThisMachine)
{
    auto snapshot = HostProbe::snapshot(LocalExecutor());
    ASSERT_TRUE(snapshot) << errorMessage(snapshot.error());
    expectThisMachine(*snapshot);
}

TEST(HostProbe, ReadsTheServerUnderEveryLoginShell)
{
    HostSSH server;
    ASSERT_TRUE(server.load());
    for (const std::string &login : {server.user, server.tcshUser, server.fishUser}) {
        SCOPED_TRACE(login);
        auto master = server.master(login);
        auto snapshot = HostProbe::snapshot(SSHExecutor(master, "db1"));
        ASSERT_TRUE(snapshot) << errorMessage(snapshot.error());
        expectThisMachine(*snapshot);
        master->disconnect();
    }
}

TEST(HostProbe, AFailedScriptIsAnErrorNamedAfterThePlace)
{
    // An awk that fails ends the script with its status.
    test::StandIns standIns;
    {
        std::ofstream(standIns.folder() + "/awk") << "#!/bin/sh\necho 'awk is broken' >&2\nexit 9\n";
    }
    std::filesystem::permissions(standIns.folder() + "/awk", std::filesystem::perms::owner_all);
    const LocalExecutor local;
    auto snapshot = HostProbe::snapshot(test::PathExecutor(local, standIns.folder()));
    ASSERT_FALSE(snapshot);
    ASSERT_NE(snapshot.error().processError(), nullptr);
    EXPECT_EQ(snapshot.error().processError()->executable, "Questo computer");
    EXPECT_EQ(snapshot.error().processError()->output.status, 9);
    EXPECT_NE(errorMessage(snapshot.error()).find("awk is broken"), std::string::npos);
}

} // namespace
} // namespace pelmar
