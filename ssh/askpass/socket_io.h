// Whole sends and reads to the end on the askpass socket, retried across signals.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace pelmar {

// False when the peer is gone before every byte was sent; never raises SIGPIPE.
inline bool sendAll(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Appends what the peer sends until it closes its side (or a read fails) to `out`; stops and
// returns false as soon as `out` holds more than `limit` bytes.
inline bool readToEnd(int fd, std::string &out, std::size_t limit = std::numeric_limits<std::size_t>::max())
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(count));
        if (out.size() > limit)
            return false;
    }
}

} // namespace pelmar
