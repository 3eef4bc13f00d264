// Building the grid's context menu.
#include "app/grid/grid_menu.h"

#include "app/grid/row_copies.h"
#include "app/kit/formatting.h"

namespace pelmar::app {

namespace {

QString tr(const char *text)
{
    // Qt looks translations up by context and source text, so a changed "GridMenu" or a reworded
    // string falls back to the Italian source.
    return QCoreApplication::translate("GridMenu", text);
}

GridMenuEntry separator()
{
    return {};
}

} // namespace

// Uses `provider` only while building. The entries keep copies of the rows, the value and the
// callbacks, and those that read or change cells ask `currentProvider` again when triggered.
GridMenu buildGridMenu(const GridDataProvider &provider, const GridMenuRequest &request, const DataGridActions &actions,
                       std::function<GridDataProvider *()> currentProvider, PasteboardWriter pasteboard)
{
    GridMenu menu;
    const int r = request.clickedRow;
    menu.rows = request.selectedRows;
    // A click outside the selection replaces it: with rows 2 and 3 selected, clicking 5 gives {5}
    // and sets selectRows, while clicking 3 keeps both. Row -1 leaves the selection as it is.
    if (r >= 0 && !menu.rows.contains(r)) {
        menu.rows = {r};
        menu.selectRows = true;
    }
    if (menu.rows.empty())
        return menu;
    const std::set<int> rows = menu.rows;
    // Wraps an action so that the provider is looked up when it runs; with none left by then, it
    // does nothing.
    const auto withProvider = [currentProvider](auto body) {
        return [currentProvider, body] {
            if (GridDataProvider *live = currentProvider())
                body(*live);
        };
    };
    auto &entries = menu.entries;
    const int i = request.clickedColumn;
    if (r >= 0 && i >= 0 && std::size_t(i) < provider.columns().size()) {
        const DBValue v = provider.value(r, i);
        // Copies the value as it was when the menu was built, even if the cell changes before the
        // click.
        entries.push_back(
            {"copyValue", tr("Copia valore"), [pasteboard, v] { pasteboard(v.stringValue().value_or("NULL")); }});
        if (provider.isColumnEditable(i) && provider.cellState(r, i) != GridCellState::deleted)
            entries.push_back({"setNull", tr("Imposta a NULL"),
                               withProvider([r, i](GridDataProvider &live) { live.setValue(std::nullopt, r, i); })});
        if (actions.filterByValue)
            entries.push_back({"filterByValue", tr("Filtra per questo valore"),
                               [filter = actions.filterByValue, name = provider.columns()[std::size_t(i)].name, v] {
                                   filter(name, v);
                               }});
        entries.push_back(separator());
    }
    const QString copyTitle =
        rows.size() == 1 ? tr("Copia riga") : tr("Copia ") + countText(qlonglong(rows.size())) + tr(" righe");
    entries.push_back({"copyRows", copyTitle, withProvider([rows, pasteboard](GridDataProvider &live) {
                           pasteboard(tabSeparatedText(live, rows, false));
                       })});
    GridMenuEntry copyAs{"copyAs", tr("Copia come"), {}, {}};
    copyAs.submenu.push_back(
        {"copyCSV", QStringLiteral("CSV"),
         withProvider([rows, pasteboard](GridDataProvider &live) { pasteboard(csvText(live, rows)); })});
    copyAs.submenu.push_back(
        {"copyJSON", QStringLiteral("JSON"),
         withProvider([rows, pasteboard](GridDataProvider &live) { pasteboard(jsonText(live, rows)); })});
    copyAs.submenu.push_back(
        {"copyTSVHeaders", tr("TSV con intestazioni"),
         withProvider([rows, pasteboard](GridDataProvider &live) { pasteboard(tabSeparatedText(live, rows, true)); })});
    if (actions.copyAsInsert)
        copyAs.submenu.push_back({"copyInsert", QStringLiteral("INSERT SQL"),
                                  [rows, pasteboard, insert = actions.copyAsInsert] { pasteboard(insert(rows)); }});
    entries.push_back(std::move(copyAs));
    // A read-only grid stops here, since the remaining entries change rows.
    if (!provider.isEditable())
        return menu;
    entries.push_back(separator());
    // With one row left in the set, a clicked row is that row; the fallback serves a click outside
    // the rows.
    if (rows.size() == 1 && actions.duplicateRow)
        entries.push_back({"duplicateRow", tr("Duplica riga"),
                           [duplicate = actions.duplicateRow, row = r >= 0 ? r : *rows.begin()] { duplicate(row); }});
    if (actions.deleteRows) {
        // Column 0 answers for its whole row. One row not deleted is enough for the delete title:
        // a deleted and an unchanged row give "Elimina 2 righe". Either title runs the same
        // callback with the same rows.
        bool allDeleted = true;
        for (const int row : rows)
            allDeleted &= provider.cellState(row, 0) == GridCellState::deleted;
        const QString title = allDeleted         ? tr("Ripristina riga")
                              : rows.size() == 1 ? tr("Elimina riga")
                                                 : tr("Elimina ") + countText(qlonglong(rows.size())) + tr(" righe");
        entries.push_back({"deleteRows", title, [remove = actions.deleteRows, rows] { remove(rows); }});
    }
    return menu;
}

} // namespace pelmar::app
