#include "app/shell/stores_ahead.h"

#include <thread>

#include "core/query_library/query_library.h"
#include "monitor/engine/monitor_history.h"

namespace pelmar::app {

struct StoresAhead::State {
    std::filesystem::path monitorFile;
    std::filesystem::path queriesFile;
    std::shared_ptr<monitor::MonitorHistory> monitorHistory;
    std::shared_ptr<QueryLibrary> queries;
    std::thread thread;

    void join()
    {
        if (thread.joinable())
            thread.join();
    }
};

StoresAhead::StoresAhead(const std::filesystem::path &folder) : m_state(std::make_unique<State>())
{
    m_state->monitorFile = folder / "monitor.sqlite";
    m_state->queriesFile = folder / "queries.sqlite";
    State *state = m_state.get();
    // The monitor's history first: the model builds it first.
    m_state->thread = std::thread([state] {
        state->monitorHistory = std::make_shared<monitor::MonitorHistory>(state->monitorFile);
        state->queries = std::make_shared<QueryLibrary>(state->queriesFile);
    });
}

StoresAhead::~StoresAhead()
{
    m_state->join();
}

std::shared_ptr<monitor::MonitorHistory> StoresAhead::takeMonitorHistory(const std::filesystem::path &file)
{
    if (file != m_state->monitorFile)
        return nullptr;
    m_state->join();
    return std::move(m_state->monitorHistory);
}

std::shared_ptr<QueryLibrary> StoresAhead::takeQueries(const std::filesystem::path &file)
{
    if (file != m_state->queriesFile)
        return nullptr;
    m_state->join();
    return std::move(m_state->queries);
}

} // namespace pelmar::app
