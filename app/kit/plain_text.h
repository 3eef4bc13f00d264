// Text from outside the program (names from servers, links, files, model answers) shown as it is:
// never read as rich text, never as a mnemonic. Every label, message box and tab title that shows
// such text goes through these.
#pragma once

#include <QMessageBox>
#include <QString>

class QLabel;
class QObject;
class QWidget;

namespace pelmar::app {

// A label that shows its text literally.
QLabel *plainLabel(const QString &text, QWidget *parent = nullptr);
// Turns an existing label literal (its text is kept).
void makePlain(QLabel *label);
// A message box whose text, informative text and detailed text are all shown literally.
QMessageBox *plainMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                             const QString &informativeText, QMessageBox::StandardButtons buttons,
                             QWidget *parent);
// Sets a message box's informative text and keeps it literal (Qt reads it as rich text when it
// looks like markup).
void setPlainInformativeText(QMessageBox *box, const QString &informativeText);
// Rich text that shows `text` exactly as it is, line breaks kept: for places that only take rich
// text or guess (tooltips).
QString literalRichText(const QString &text);
// From now until `owner` is gone, every tooltip the program shows (a widget's, an item view's
// cell's, a menu entry's, a tab's) is shown literally: Qt would read one that looks like markup as
// rich text, and tooltips carry names from servers and files.
void showToolTipsLiterally(QObject *owner);
// A name for a tab title, a menu entry or a button: "&" doubled so that it shows and names no key.
QString mnemonicSafe(const QString &text);

} // namespace pelmar::app
