// The askpass helper: one request and one reply over the program's Unix socket.
#include "ssh/askpass/askpass_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ssh/askpass/socket_io.h"
#include "ssh/askpass/unix_socket_address.h"

namespace pelmar::AskpassClient {

namespace {

std::string environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

} // namespace

bool isRequested()
{
    const char *value = std::getenv("PELMAR_ASKPASS");
    return value && std::strcmp(value, "1") == 0;
}

int run(int argc, char **argv)
{
    std::string prompt;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            prompt += ' ';
        prompt += argv[i];
    }
    const char *socketPath = std::getenv("PELMAR_ASKPASS_SOCKET");
    if (!socketPath)
        return 1;
    const auto address = unixSocketAddress(socketPath);
    if (!address)
        return 1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0) {
        ::close(fd);
        return 1;
    }
    for (char &c : prompt) {
        if (c == '\n')
            c = ' ';
    }
    const char *quiet = std::getenv("PELMAR_ASKPASS_QUIET");
    const std::string mode = quiet && std::strcmp(quiet, "1") == 0 ? "quiet" : "interactive";
    const std::string request = environmentValue("PELMAR_ASKPASS_HOST") + "\n" + prompt + "\n" + mode + "\n" +
                                environmentValue("PELMAR_ASKPASS_TOKEN") + "\n";
    if (!sendAll(fd, request)) {
        ::close(fd);
        return 1;
    }
    ::shutdown(fd, SHUT_WR);

    std::string reply;
    readToEnd(fd, reply);
    ::close(fd);
    if (reply.empty() || reply[0] != '1')
        return 1;
    std::string answer = reply.size() >= 2 ? reply.substr(2) : std::string();
    answer += '\n';
    std::size_t done = 0;
    while (done < answer.size()) {
        const ssize_t written = ::write(1, answer.data() + done, answer.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return 1;
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

} // namespace pelmar::AskpassClient
