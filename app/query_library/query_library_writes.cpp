// QueryLibraryWrites: one change of the query library at a time, off the GUI thread.
#include "app/query_library/query_library_writes.h"

#include <optional>
#include <string>

namespace pelmar::app {

void QueryLibraryWrites::start(QObject *context, std::shared_ptr<QueryLibrary> store,
                               std::function<Status(QueryLibrary &)> change, std::function<void()> failed)
{
    m_problem.clear();
    m_task.start(
        context,
        [store = std::move(store), change = std::move(change)]() -> std::optional<std::string> {
            Status done = change(*store);
            if (done)
                return std::nullopt;
            return errorMessage(done.error());
        },
        [this, failed = std::move(failed)](std::optional<std::string> failure) {
            if (failure) {
                m_problem = QString::fromStdString(*failure);
                failed();
            }
        });
}

} // namespace pelmar::app
