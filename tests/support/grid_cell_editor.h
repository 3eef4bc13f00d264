// The open cell editor of a data grid in widget tests.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>

#include "app/grid/data_grid_view.h"

namespace pelmar::test {

// The grid's open cell editor; one that was closed is deleted first. Null when none is open.
inline QLineEdit *openCellEditor(app::DataGridView &grid)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (auto *editor : grid.findChildren<QLineEdit *>())
        if (editor->isVisible())
            return editor;
    return nullptr;
}

} // namespace pelmar::test
