// A peer of tests/peers/ in Python started for one test: the port it listens on (the first line
// it prints), and the process ended when the test is done. MongoHostilePeer is
// tests/peers/mongo_hostile_peer.py, RedisHostilePeer tests/peers/redis_hostile_peer.py.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_env.h"

extern char **environ;

namespace pelmar::test {

class PythonPeer {
public:
    // `script` is a file name in tests/peers/.
    PythonPeer(const std::string &script, const std::vector<std::string> &options)
    {
        std::vector<std::string> arguments{"/usr/bin/python3", sourceDir() + "/tests/peers/" + script};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (auto &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe for " << script;
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int spawned = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            m_pid = -1;
            ::close(out[0]);
            ADD_FAILURE() << script << " did not start";
            return;
        }
        std::string line;
        char c = 0;
        pollfd ready{out[0], POLLIN, 0};
        while (::poll(&ready, 1, 15'000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(out[0]);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
            m_port = std::stoi(line);
        else
            ADD_FAILURE() << script << " did not report its port: " << line;
    }
    ~PythonPeer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    PythonPeer(const PythonPeer &) = delete;
    PythonPeer &operator=(const PythonPeer &) = delete;

    int port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

class MongoHostilePeer : public PythonPeer {
public:
    // `trickle`: every reply sent a few bytes at a time.
    explicit MongoHostilePeer(bool trickle = false)
        : PythonPeer("mongo_hostile_peer.py", trickle ? std::vector<std::string>{"--trickle"} : std::vector<std::string>{})
    {
    }
};

class RedisHostilePeer : public PythonPeer {
public:
    // `stallScan`: a SCAN is never answered.
    explicit RedisHostilePeer(bool stallScan = false)
        : PythonPeer("redis_hostile_peer.py",
                     stallScan ? std::vector<std::string>{"--stall-scan"} : std::vector<std::string>{})
    {
    }
    // The peer started with its own options ("--moved", "--moved-later").
    explicit RedisHostilePeer(std::vector<std::string> options)
        : PythonPeer("redis_hostile_peer.py", std::move(options))
    {
    }
};

} // namespace pelmar::test
