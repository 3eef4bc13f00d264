// QueryLibraryWrites: the changes a query library panel makes to the store, one at a time off the
// GUI thread, and the text of the last one that failed.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "app/kit/task.h"
#include "core/query_library/query_library.h"

namespace pelmar::app {

class QueryLibraryWrites {
public:
    // Runs `change` on `store`; a newer change drops the outcome of the one before. A success
    // reloads the panel through the store's change notice; a failure keeps its text in problem()
    // and calls `failed` on `context`'s thread.
    void start(QObject *context, std::shared_ptr<QueryLibrary> store, std::function<Status(QueryLibrary &)> change,
               std::function<void()> failed);

    // The last failure; empty after a change starts.
    const QString &problem() const { return m_problem; }

private:
    TaskSlot m_task;
    QString m_problem;
};

} // namespace pelmar::app
