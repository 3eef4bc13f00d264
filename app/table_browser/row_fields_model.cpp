/*
 * Reads one grid row of a table tab as a list of fields and passes typed text or NULL back to the
 * tab as staged cell values. field() builds every InspectedField afresh from the table's result,
 * structure and cell state, and nothing is kept between calls, so callers read again after
 * changed(). commit() and setNull() both end in the table's setValue(). The table sits in a
 * QPointer, so reads give nothing and writes do nothing once it is destroyed.
 */
#include "app/table_browser/row_fields_model.h"

#include "app/table_browser/table_browser_model.h"

namespace pelmar::app {

RowFieldsModel::RowFieldsModel(TableBrowserModel &table, int row, QObject *parent)
    : QObject(parent), m_table(&table), m_row(row)
{
    connect(&table, &TableBrowserModel::changed, this, &RowFieldsModel::changed);
}

TableBrowserModel *RowFieldsModel::table() const
{
    return m_table.data();
}

QString RowFieldsModel::identity(const TableBrowserModel &table, int row)
{
    // Row 3 of a result with id "a1" gives "3-a1"; with no result loaded it gives "3-".
    const QString result = table.result() ? QString::fromStdString(table.result()->id.text()) : QString();
    return QString::number(row) + QLatin1Char('-') + result;
}

std::optional<InspectedField> RowFieldsModel::field(int column) const
{
    const TableBrowserModel *table = m_table.data();
    if (!table || !table->result() || column < 0 || column >= static_cast<int>(table->result()->columns.size()))
        return std::nullopt;
    const ResultColumn &info = table->result()->columns[static_cast<std::size_t>(column)];
    const ColumnInfo *structure = nullptr;
    // The structure is matched by column name, not by position. If it is not loaded or has no such
    // name, the pointer stays null: the type comes from the result, the key mark is off and NULL
    // is offered.
    if (table->structure())
        for (const ColumnInfo &candidate : table->structure()->columns)
            if (candidate.name == info.name) {
                structure = &candidate;
                break;
            }
    const DBValue value = table->value(m_row, column);
    const GridCellState state = table->cellState(m_row, column);

    InspectedField field;
    field.column = column;
    field.name = QString::fromStdString(info.name);
    field.type = QString::fromStdString(structure ? structure->dataType : info.typeName);
    field.isKey = structure && structure->isPrimaryKey;
    field.isEdited = state == GridCellState::edited;
    field.isEditable = !table->editBlockReason() && table->structure() && state != GridCellState::deleted &&
                       !value.isBytes();
    field.offersNull = !structure || structure->isNullable;
    if (state == GridCellState::inserted) {
        const std::vector<TableBrowserModel::Slot> &places = table->rowSlots();
        if (m_row >= 0 && m_row < static_cast<int>(places.size())) {
            const TableBrowserModel::Slot &place = places[static_cast<std::size_t>(m_row)];
            // place.index refers to insertions() only for a slot of this kind, so the kind is
            // tested before indexing.
            if (place.kind == TableBrowserModel::Slot::Kind::inserted)
                field.isDefault = !table->insertions()[static_cast<std::size_t>(place.index)].contains(column);
        }
    }
    // A default field gets an empty text, not an absent one, because an absent text means NULL to
    // the editor.
    if (field.isDefault)
        field.text = QString();
    else if (const std::optional<std::string> text = value.stringValue())
        field.text = QString::fromStdString(*text);
    return field;
}

std::vector<InspectedField> RowFieldsModel::fields() const
{
    std::vector<InspectedField> fields;
    const TableBrowserModel *table = m_table.data();
    if (!table || !table->result())
        return fields;
    const int count = static_cast<int>(table->result()->columns.size());
    for (int column = 0; column < count; ++column)
        if (std::optional<InspectedField> made = field(column))
            fields.push_back(std::move(*made));
    return fields;
}

void RowFieldsModel::commit(int column, const QString &text, bool isNull)
{
    if (isNull || !m_table)
        return;
    const std::optional<InspectedField> current = field(column);
    // On a default field the current text is empty, so committing "" stages nothing and the column
    // keeps its default. A current NULL has no text to compare, so even "" goes through.
    if (!current || (current->text && *current->text == text))
        return;
    m_table->setValue(text.toStdString(), m_row, column);
}

void RowFieldsModel::setNull(int column, bool isNull, const QString &text)
{
    if (!m_table)
        return;
    // std::nullopt stages NULL, while an empty text stages an empty string; the two stay distinct.
    if (isNull)
        m_table->setValue(std::nullopt, m_row, column);
    else
        m_table->setValue(text.toStdString(), m_row, column);
}

bool RowFieldsModel::shows(const InspectedField &field, const QString &text, bool isNull)
{
    if (!field.text)
        return isNull;
    return !isNull && *field.text == text;
}

} // namespace pelmar::app
