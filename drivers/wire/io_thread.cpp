// The shared I/O thread. Deliberately never destroyed: sockets may still be closing while the
// program's static objects go away.
#include "drivers/wire/io_thread.h"

#include <thread>

#include <asio/executor_work_guard.hpp>

namespace pelmar::wire {

asio::io_context &ioContext()
{
    static asio::io_context *context = [] {
        auto *io = new asio::io_context(1);
        auto *work = new asio::executor_work_guard<asio::io_context::executor_type>(io->get_executor());
        (void)work;
        std::thread([io] { io->run(); }).detach();
        return io;
    }();
    return *context;
}

} // namespace pelmar::wire
