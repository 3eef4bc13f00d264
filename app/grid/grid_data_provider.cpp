// Default answers of the grid contract.
#include "app/grid/grid_data_provider.h"
#include "app/kit/formatting.h"

#include <QLocale>

namespace pelmar::app {

GridCellState GridDataProvider::cellState(int, int) const
{
    return GridCellState::unchanged;
}

// Typed text is dropped here, so a provider that answers true from isColumnEditable has to
// override this as well for edits to be kept.
void GridDataProvider::setValue(const std::optional<std::string> &, int, int) {}

std::string GridDataProvider::rowLabel(int row) const
{
    // Widened before the one is added, so the largest int row cannot overflow; row 0 is labelled
    // 1.
    return countText(static_cast<qlonglong>(row) + 1).toStdString();
}

bool GridDataProvider::isColumnEditable(int) const
{
    return false;
}

std::string GridDataProvider::shownText(const DBValue &value, int column) const
{
    const auto &shown = columns();
    // A column outside the table has no ResultColumn to take digits from.
    if (column < 0 || std::size_t(column) >= shown.size())
        return value.cellText();
    return shownCellText(value, shown[std::size_t(column)]);
}

bool GridDataProvider::isMissing(int, int) const
{
    return false;
}

} // namespace pelmar::app
