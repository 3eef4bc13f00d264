// The row view of the SQL window's details column: the fields of the row selected in a table tab,
// one FieldEditor each, in result order. A field that can be edited is a text box growing from one
// to eight lines, with a NULL box when the column may be NULL; each keystroke stages the value in
// the tab's pending edits. Others show the value read-only.
#pragma once

#include <QPlainTextEdit>
#include <QScrollArea>
#include <QWidget>
#include <vector>

class QCheckBox;
class QLabel;
class QStackedWidget;

namespace pelmar::app {

class RowFieldsModel;
struct InspectedField;

// The text box of a field: Return submits, Shift+Return or Alt+Return starts a new line.
class FieldTextBox : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit FieldTextBox(QWidget *parent = nullptr);
    // Keeps the height between one and eight lines of text.
    void fitHeight();

signals:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
};

class FieldEditor : public QWidget {
    Q_OBJECT
public:
    // The model outlives the editor.
    FieldEditor(RowFieldsModel &model, int column, QWidget *parent = nullptr);
    // Follows the model: the edited mark, editable or read-only, and the value when it changed
    // elsewhere than in this field.
    void refresh();

    int column() const { return m_column; }
    FieldTextBox *textBox() const { return m_text; }
    QCheckBox *nullBox() const { return m_null; }
    QLabel *readOnlyText() const { return m_readOnly; }
    QLabel *editedMark() const { return m_edited; }
    QLabel *keyMark() const { return m_key; }
    QLabel *typeLabel() const { return m_type; }
    bool showsEditor() const;

private:
    void adopt(const InspectedField &field);
    void showReadOnly(const InspectedField &field);

    RowFieldsModel &m_model;
    int m_column;
    bool m_isNull = false;
    bool m_adopting = false;
    QLabel *m_key = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_edited = nullptr;
    QLabel *m_type = nullptr;
    QStackedWidget *m_value = nullptr;
    QWidget *m_editor = nullptr;
    FieldTextBox *m_text = nullptr;
    QCheckBox *m_null = nullptr;
    QLabel *m_readOnly = nullptr;
};

class RowFieldsView : public QScrollArea {
    Q_OBJECT
public:
    // The model outlives the view.
    explicit RowFieldsView(RowFieldsModel &model, QWidget *parent = nullptr);
    void refresh();
    RowFieldsModel &model() const { return m_model; }
    const std::vector<FieldEditor *> &fields() const { return m_fields; }

private:
    RowFieldsModel &m_model;
    std::vector<FieldEditor *> m_fields;
};

} // namespace pelmar::app
