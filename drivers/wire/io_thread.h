// The one I/O thread of the process: every wire socket runs its asynchronous work on it.
#pragma once

#include <asio/io_context.hpp>

namespace pelmar::wire {

// Started on first use; it runs until the process ends.
asio::io_context &ioContext();

} // namespace pelmar::wire
