// Small views of the editors that set up connections and SSH access: the engine badge, the inline
// test row, the tip that shows a whole text in a popup when clicked, and a path row (shown path,
// "Rimuovi", a chooser). They draw what they are given and forward clicks; they hold no rules.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>

#include "app/kit/test_state.h"
#include "app/kit/elided_label.h"
#include "core/library/database_engine.h"

class QDialog;
class QFormLayout;
class QProgressBar;
class QPushButton;
class QHBoxLayout;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace pelmar::app {

// Combo boxes and spin boxes under `root` that take the wheel only once focused: over a
// scrolling form the wheel scrolls the form instead of changing a choice the user never looked at.
void ignoreWheelUnlessFocused(QWidget *root);

// Writes a field's text only when it differs, so that the cursor stays where the user types.
void setTextKeepingCursor(QLineEdit *field, const QString &text);

// The frame of an editor sheet at a fixed size in the editor's background: a scrolling column of
// sections, a divider, a place for a problem line, and the button bar (spacing 10, inset 20 and 14).
struct EditorSheetFrame {
    QScrollArea *scroll = nullptr;
    QVBoxLayout *sections = nullptr; // ends in a stretch: sections go before it
    QVBoxLayout *below = nullptr;    // between the divider and the bar
    QHBoxLayout *bar = nullptr;
};
EditorSheetFrame makeEditorSheetFrame(QDialog *sheet, const QSize &size, const QString &formName);
// The sheet's default button, tinted with the accent while enabled.
QPushButton *makeDefaultButton(const QString &title, const QString &objectName, QWidget *parent);

// One section of an editor's form: a bold header (hidden when empty), a card with the form's
// rows, and a footer in the secondary style that wraps.
struct EditorFormSection {
    QWidget *box = nullptr;
    QLabel *header = nullptr;
    QFormLayout *form = nullptr;
    QLabel *footer = nullptr;
};
EditorFormSection makeEditorFormSection(QWidget *parent, const QString &objectName, const QString &header);

// The engine's badge: a rounded square in `color` with its two letters.
QPixmap engineBadge(DatabaseEngine engine, int size, QColor color);

// A label that shows its whole text, selectable, in a popup at most 360 points wide when clicked.
class PopoverTipLabel : public QLabel {
    Q_OBJECT
public:
    explicit PopoverTipLabel(QWidget *parent = nullptr);
    void setMessage(const QString &message) { m_message = message; }
    // One line cut at the end to the width the label has when painted (its text stays whole).
    void setOneLine(bool oneLine);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_message;
    bool m_oneLine = false;
};

// A button and, beside it, the outcome of its last run.
class InlineTestRow : public QWidget {
    Q_OBJECT
public:
    InlineTestRow(const QString &title, const QString &objectName, QWidget *parent = nullptr);
    void setState(const TestState &state, bool disabled);
    QPushButton *button() const { return m_button; }
    // Extra widgets after the outcome (the engine mismatch button).
    QHBoxLayout *trailing() const { return m_layout; }

signals:
    void triggered();

private:
    QPushButton *m_button;
    QProgressBar *m_busy;
    PopoverTipLabel *m_outcome;
    QWidget *m_spacer;
    QHBoxLayout *m_layout;
};

// A path in the primary style (or a placeholder in the secondary one), "Rimuovi" while a path is
// shown, then whatever choosers the owner adds.
class PathRow : public QWidget {
    Q_OBJECT
public:
    explicit PathRow(const QString &objectName, bool removable, QWidget *parent = nullptr);
    void setPath(const QString &shown, const QString &placeholder);
    QHBoxLayout *choosers() const { return m_layout; }

signals:
    void removeRequested();

private:
    ElidedLabel *m_text;
    QPushButton *m_remove = nullptr;
    QHBoxLayout *m_layout;
};

} // namespace pelmar::app
