// The four pages of the structure editor: the columns, indexes and foreign keys tables with their
// bars, and the statements the apply would run. Each page edits the editor's model and follows it
// through sync(), which updates the editors in place.
#pragma once

#include <QWidget>

class QLabel;
class QStackedWidget;

namespace pelmar {
class SettingsStore;
}

namespace pelmar::app {

class SchemaEditorModel;
class DesignTable;
class ReadOnlySQLView;
class UnavailableNotice;
struct PageBar;

class ColumnsPage : public QWidget {
    Q_OBJECT
public:
    enum Cell { name, type, nullable, defaultValue, key, autoIncrement, comment };
    ColumnsPage(SchemaEditorModel &model, QWidget *parent = nullptr);
    void sync();
    DesignTable *table() const { return m_table; }

private:
    void makeRow(int row);
    SchemaEditorModel &m_model;
    DesignTable *m_table = nullptr;
    QWidget *m_remove = nullptr;
    QLabel *m_note = nullptr;
};

class IndexesPage : public QWidget {
    Q_OBJECT
public:
    enum Cell { name, columns, unique };
    IndexesPage(SchemaEditorModel &model, QWidget *parent = nullptr);
    void sync();
    DesignTable *table() const { return m_table; }

private:
    void makeRow(int row);
    SchemaEditorModel &m_model;
    DesignTable *m_table = nullptr;
    QWidget *m_remove = nullptr;
};

class KeysPage : public QWidget {
    Q_OBJECT
public:
    enum Cell { name, columns, referencedTable, referencedColumns, onUpdate, onDelete };
    KeysPage(SchemaEditorModel &model, QWidget *parent = nullptr);
    void sync();
    DesignTable *table() const { return m_table; }

private:
    void makeRow(int row);
    SchemaEditorModel &m_model;
    DesignTable *m_table = nullptr;
    QWidget *m_remove = nullptr;
};

class SqlPage : public QWidget {
    Q_OBJECT
public:
    SqlPage(SchemaEditorModel &model, QWidget *parent = nullptr);
    ~SqlPage() override;
    void sync();
    ReadOnlySQLView *text() const { return m_text; }

private:
    SchemaEditorModel &m_model;
    SettingsStore &m_settings;
    QStackedWidget *m_stack = nullptr;
    UnavailableNotice *m_unchanged = nullptr;
    QWidget *m_preview = nullptr;
    ReadOnlySQLView *m_text = nullptr;
    QLabel *m_atomicity = nullptr;
    int m_fontObserver = 0;
};

} // namespace pelmar::app
