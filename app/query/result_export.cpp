#include "app/query/result_export.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>

#include <filesystem>
#include <memory>
#include <set>

#include "app/grid/row_copies.h"
#include "app/query/action_menu_item.h"
#include "app/kit/plain_text.h"
#include "app/kit/system_dialogs.h"
#include "core/paths/app_paths.h"
#include "export/csv/csv_writer.h"
#include "export/sql/sql_script_writer.h"
#include "export/xlsx/xlsx_writer.h"

namespace pelmar::app {

namespace {

std::vector<std::string> columnNames(const GridDataProvider &grid)
{
    std::vector<std::string> names;
    for (const auto &column : grid.columns())
        names.push_back(column.name);
    return names;
}

std::vector<DBValue> rowValues(const GridDataProvider &grid, int row)
{
    std::vector<DBValue> values;
    const int columns = int(grid.columns().size());
    values.reserve(std::size_t(columns));
    for (int column = 0; column < columns; ++column)
        values.push_back(grid.value(row, column));
    return values;
}

Status failed(const Error &error)
{
    return unexpected(Error("L'esportazione non è riuscita.", errorMessage(error)));
}

} // namespace

QString resultExportExtension(ResultExportFormat format)
{
    switch (format) {
    case ResultExportFormat::xlsx: return QStringLiteral("xlsx");
    case ResultExportFormat::csv: return QStringLiteral("csv");
    case ResultExportFormat::json: return QStringLiteral("json");
    case ResultExportFormat::sql: return QStringLiteral("sql");
    }
    return {};
}

QString resultExportTitle(ResultExportFormat format)
{
    switch (format) {
    case ResultExportFormat::xlsx: return QStringLiteral("Esporta Excel (XLSX)");
    case ResultExportFormat::csv: return QStringLiteral("Esporta CSV");
    case ResultExportFormat::json: return QStringLiteral("Esporta JSON");
    case ResultExportFormat::sql: return QStringLiteral("Esporta come INSERT SQL");
    }
    return {};
}

QString resultExportFileName(ResultExportFormat format)
{
    return QStringLiteral("risultato.") + resultExportExtension(format);
}

Status exportResult(const GridDataProvider &grid, ResultExportFormat format, const std::string &path,
                    const SQLDialect &dialect)
{
    const int rows = grid.rowCount();
    const std::string name = std::filesystem::path(path).stem().string();
    switch (format) {
    case ResultExportFormat::csv: {
        auto writer = CSVWriter::create(path, ",", false);
        if (!writer)
            return failed(writer.error());
        std::vector<std::optional<std::string>> header;
        for (auto &column : columnNames(grid))
            header.emplace_back(std::move(column));
        if (auto written = writer->write(header); !written)
            return failed(written.error());
        for (int row = 0; row < rows; ++row)
            if (auto written = writer->writeValues(rowValues(grid, row)); !written)
                return failed(written.error());
        if (auto closed = writer->close(); !closed)
            return failed(closed.error());
        return {};
    }
    case ResultExportFormat::xlsx: {
        auto writer = XLSXWriter::create(path);
        if (!writer)
            return failed(writer.error());
        if (auto begun = writer->beginSheet(name.empty() ? "risultato" : name, columnNames(grid)); !begun)
            return failed(begun.error());
        for (int row = 0; row < rows; ++row)
            if (auto written = writer->writeRow(rowValues(grid, row)); !written)
                return failed(written.error());
        if (auto finished = writer->finish(); !finished)
            return failed(finished.error());
        return {};
    }
    case ResultExportFormat::json: {
        std::set<int> all;
        for (int row = 0; row < rows; ++row)
            all.insert(all.end(), row);
        if (auto written = AppPaths::writeFileAtomically(path, jsonText(grid, all), false); !written)
            return failed(written.error());
        return {};
    }
    case ResultExportFormat::sql: {
        auto writer = SQLScriptWriter::create(path, dialect);
        if (!writer)
            return failed(writer.error());
        writer->begin(name);
        if (auto begun = writer->beginTable(DBObjectRef{std::nullopt, name, DBObjectKind::table}, columnNames(grid),
                                            std::nullopt, false);
            !begun)
            return failed(begun.error());
        for (int row = 0; row < rows; ++row)
            if (auto written = writer->writeRow(rowValues(grid, row)); !written)
                return failed(written.error());
        if (auto finished = writer->finishTable(); !finished)
            return failed(finished.error());
        if (auto finished = writer->finish(); !finished)
            return failed(finished.error());
        return {};
    }
    }
    return {};
}

QMenu *buildResultExportMenu(QWidget *parent, std::function<void(ResultExportFormat)> exportTo,
                             std::function<void()> copyTSV)
{
    auto *menu = new QMenu(parent);
    for (ResultExportFormat format : resultExportFormats) {
        auto *item = new ActionMenuItem(resultExportTitle(format), {}, [exportTo, format] { exportTo(format); }, menu);
        if (format == ResultExportFormat::sql)
            item->setToolTip(QObject::tr("Il nome del file diventa il nome della tabella negli INSERT"));
        menu->addAction(item);
    }
    menu->addSeparator();
    menu->addAction(new ActionMenuItem(QObject::tr("Copia tutto come TSV"), {}, std::move(copyTSV), menu));
    menu->setToolTipsVisible(true);
    return menu;
}

std::optional<QString> exportResultToChosenFile(QWidget *parent, const GridDataProvider &grid,
                                                ResultExportFormat format, const SQLDialect &dialect)
{
    const QString extension = resultExportExtension(format);
    const QString path = QFileDialog::getSaveFileName(parent, resultExportTitle(format), inHomeFolder(resultExportFileName(format)),
                                                      QObject::tr("File %1 (*.%2)").arg(extension.toUpper(), extension));
    if (path.isEmpty())
        return std::nullopt;
    if (auto written = exportResult(grid, format, path.toStdString(), dialect); !written) {
        const auto problem = QString::fromStdString(errorMessage(written.error()));
        std::unique_ptr<QMessageBox>(plainMessageBox(QMessageBox::Warning, QObject::tr("Esportazione non riuscita"),
                                                     problem, QString(), QMessageBox::Ok, parent))
            ->exec();
        return problem;
    }
    return std::nullopt;
}

void copyShownRowsAsTSV(const GridDataProvider &grid)
{
    std::set<int> rows;
    for (int row = 0; row < grid.rowCount(); ++row)
        rows.insert(rows.end(), row);
    QApplication::clipboard()->setText(QString::fromStdString(tabSeparatedText(grid, rows, true)));
}

} // namespace pelmar::app
