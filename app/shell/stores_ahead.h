// The SQLite stores the program opens at every start (the monitor's history and the query
// history, beside the library) opened on a thread of their own, started before Qt sets up so that
// the two overlap; the model takes each when it builds it.
#pragma once

#include <filesystem>
#include <memory>

namespace pelmar {
class QueryLibrary;
namespace monitor {
class MonitorHistory;
}
} // namespace pelmar

namespace pelmar::app {

class StoresAhead {
public:
    // Opens "monitor.sqlite" and "queries.sqlite" of `folder`.
    explicit StoresAhead(const std::filesystem::path &folder);
    // Waits for the thread when a store was not taken.
    ~StoresAhead();
    StoresAhead(const StoresAhead &) = delete;
    StoresAhead &operator=(const StoresAhead &) = delete;

    // The store opened of `file`, once the thread is done; nothing when it is of another file or
    // already taken.
    std::shared_ptr<monitor::MonitorHistory> takeMonitorHistory(const std::filesystem::path &file);
    std::shared_ptr<QueryLibrary> takeQueries(const std::filesystem::path &file);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace pelmar::app
