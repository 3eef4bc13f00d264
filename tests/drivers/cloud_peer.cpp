// Starting and asking a Python cloud peer.
#include "tests/drivers/cloud_peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/http/https_get.h"
#include "tests/support/test_env.h"

namespace pelmar::test {

CloudPeer::CloudPeer(const std::string &script, std::vector<std::string> arguments)
{
    m_pki.issue("peer", {"localhost", {"localhost"}, {"127.0.0.1"}});
    for (auto &argument : arguments)
        if (argument.starts_with("@/"))
            argument = m_pki.path(argument.substr(2));
    arguments.insert(arguments.begin(), sourceDir() + "/tests/peers/" + script);
    arguments.insert(arguments.begin(), "python3");
    arguments.push_back(m_pki.path("peer.crt"));
    arguments.push_back(m_pki.path("peer.key"));
    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char *> argv;
        for (auto &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execvp("python3", argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(out[0]);
    m_port = line.empty() ? 0 : std::atoi(line.c_str());
    if (m_port <= 0)
        ADD_FAILURE() << "the peer " << script << " did not start";
}

CloudPeer::~CloudPeer()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

std::string CloudPeer::origin() const
{
    return "https://127.0.0.1:" + std::to_string(m_port);
}

Json CloudPeer::requests() const
{
    HTTPSRequest request;
    request.url = origin() + "/_peer/requests";
    request.caFile = caFile();
    auto reply = httpSend(request);
    if (!reply || reply->status != 200) {
        ADD_FAILURE() << "the peer's request log cannot be read";
        return Json::array();
    }
    return Json::parse(reply->body, nullptr, false);
}

void CloudPeer::reset() const
{
    HTTPSRequest request;
    request.url = origin() + "/_peer/reset";
    request.caFile = caFile();
    request.body = "{}";
    (void)httpSend(request);
}

} // namespace pelmar::test
