// The parts the export and import sheets share: the accent and muted text styles, the form page
// over its divider and button bar, the result page with its mark, text and buttons, the mark of a
// finished or failed run, and the progress tick that runs only while the transfer runs.
#pragma once

#include <QSize>
#include <QString>
#include <initializer_list>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace pelmar::app {

// The style of the sheet's main button in the accent colour, and of a muted text.
QString accentButtonStyle();
QString secondaryTextStyle();

struct SheetFormPage {
    QWidget *page = nullptr;
    QVBoxLayout *body = nullptr; // the sheet's fields
    QHBoxLayout *bar = nullptr;  // a stretch, "Annulla", the action
    QPushButton *cancel = nullptr;
};
// The first page, with its body for the sheet's fields.
SheetFormPage addFormPage(QStackedWidget &pages);
// Closes the form with a divider and the button bar ending in `action` (made the default, in the
// accent); after the fields, so that Tab reaches the buttons last. Object names start with
// `prefix` ("export" → "export.cancel").
void addButtonBar(SheetFormPage &form, const QString &prefix, QPushButton &action);

// The result page: the mark and the text (selectable) and the widgets `belowText`, over the
// buttons `buttons` and "Chiudi" (the default), which it returns.
QPushButton *addResultPage(QStackedWidget &pages, const QString &prefix, QLabel &mark, QLabel &text,
                           std::initializer_list<QWidget *> belowText, std::initializer_list<QPushButton *> buttons);
// Shows page `index` of `pages`: the sheet keeps `full` for its form and progress pages and is as
// tall as the result page needs (`result`), so that one line never sits in a large empty sheet.
void showSheetPage(QWidget &sheet, QStackedWidget &pages, int index, QSize full, bool result);
// "✔" in green for a finished run, "✖" in red otherwise.
void showResultMark(QLabel &mark, bool done);

// Runs `tick` while the transfer runs, stops it otherwise.
void followRunning(QTimer &tick, bool running);

} // namespace pelmar::app
