// The definition mode of a table tab and the small parts the tab shares with it: the read-only,
// coloured SQL text view (also used to review statements), the definition page with its
// placeholders, and the dismissable error banner laid over the grid.
#pragma once

#include <QFrame>
#include <QPlainTextEdit>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/editor/coloured_sql_view.h"

class QLabel;
class QPixmap;
class QStackedLayout;

namespace pelmar::app {

// Coloured as the editor colours: the lines on screen at once, the rest in idle slices.
class ReadOnlySQLView : public ColouredSQLView {
    Q_OBJECT
public:
    explicit ReadOnlySQLView(QWidget *parent = nullptr);
    // Replaces and recolours the text only when text, flavour or size differ from what it shows,
    // so that selection and scroll position survive a redraw with the same inputs; a text that
    // only grew at its end is appended and coloured from its last tokens on.
    void show(const QString &text, SQLFlavor flavor, double fontSize);

private:
    struct Shown {
        QString text;
        SQLFlavor flavor;
        double fontSize;
        bool operator==(const Shown &) const = default;
    };
    // The range of the new text whose tokens the spans cut again for the change under way.
    UTF16Range m_recut;
    std::optional<bool> m_dark;
    std::optional<Shown> m_shown;
};

class DefinitionView : public QWidget {
    Q_OBJECT
public:
    explicit DefinitionView(QWidget *parent = nullptr);
    // The text when present; else the error placeholder when there is an error; else progress.
    void show(const std::optional<QString> &text, const std::optional<QString> &error, SQLFlavor flavor,
              double fontSize);
    ReadOnlySQLView *textView() const { return m_text; }
    QLabel *placeholder() const { return m_placeholder; }

private:
    QStackedLayout *m_stack = nullptr;
    ReadOnlySQLView *m_text = nullptr;
    QLabel *m_placeholder = nullptr;
    QLabel *m_progress = nullptr;
};

// A red-outlined rounded banner: symbol, selectable message, close button.
class ErrorBanner : public QFrame {
    Q_OBJECT
public:
    explicit ErrorBanner(QWidget *parent = nullptr);
    void setMessage(const QString &message);
    QString message() const;
    void setDismiss(std::function<void()> dismiss) { m_dismiss = std::move(dismiss); }

private:
    QLabel *m_message = nullptr;
    std::function<void()> m_dismiss;
};

// A centred message with its symbol over an area with nothing to show.
class UnavailableNotice : public QWidget {
    Q_OBJECT
public:
    explicit UnavailableNotice(QWidget *parent = nullptr);
    void setTexts(const QString &title, const QString &description);
    // The symbol above the title; none until one is set.
    void setSymbol(const QPixmap &symbol);

private:
    QLabel *m_symbol = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_description = nullptr;
};

// Puts `text` on the clipboard as plain text.
void copyToPasteboard(const QString &text);

} // namespace pelmar::app
