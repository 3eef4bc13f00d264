// RowFieldsModel: one row of a table tab as the SQL window's details column shows it: a field
// per column of the loaded page (hidden columns too) with its name, type, key mark, edited mark and
// current value, whether it can be edited there, and the staging of what is typed into a field or
// of NULL into the tab's pending edits. Nothing reaches the server until the tab applies its edits.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <vector>

namespace pelmar::app {

class TableBrowserModel;

struct InspectedField {
    int column = 0;
    QString name;
    // The structure's type of the column, else the result's type name.
    QString type;
    bool isKey = false;
    bool isEdited = false;
    bool isEditable = false;
    // The NULL box: the structure lets the column be NULL, or the structure does not name it.
    bool offersNull = false;
    // The current value's plain text (a staged edit over the loaded value); none for NULL.
    std::optional<QString> text;
    // A column of a new row that nothing was typed into: the server's default is inserted. The
    // text is then empty, so that typing starts a value rather than adding to a placeholder.
    bool isDefault = false;
};

class RowFieldsModel : public QObject {
    Q_OBJECT
public:
    // `row` is a grid row (display position) of the table's row slots.
    RowFieldsModel(TableBrowserModel &table, int row, QObject *parent = nullptr);

    // None once the tab is gone.
    TableBrowserModel *table() const;
    int row() const { return m_row; }
    std::vector<InspectedField> fields() const;
    std::optional<InspectedField> field(int column) const;

    // The field's text as typed (on every change and on Return): stages it, unless the field is
    // NULL or the text is the value already shown. Typing the loaded value back drops the edit.
    void commit(int column, const QString &text, bool isNull);
    // The NULL box turned on stages NULL; turned off, the typed text.
    void setNull(int column, bool isNull, const QString &text);
    // Whether a field's typed state (`text`, `isNull`) still stands for the current value; when it
    // does not, the value changed elsewhere (the grid, a discard) and the field starts afresh.
    static bool shows(const InspectedField &field, const QString &text, bool isNull);

    // The row and the loaded page it belongs to: another row or a reloaded page starts afresh.
    static QString identity(const TableBrowserModel &table, int row);

signals:
    void changed();

private:
    QPointer<TableBrowserModel> m_table;
    int m_row;
};

} // namespace pelmar::app
