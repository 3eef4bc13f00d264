// A centred title and note.
#include "app/kit/placeholder_window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "app/kit/brand_font.h"
#include "app/kit/theme.h"

namespace pelmar::app {

// Fills a main window with a large title above a wrapped, dimmer note, and supplies a translated
// standard text that a caller can pass as that note.
QString PlaceholderWindow::unavailableNote()
{
    return QCoreApplication::translate("Windows", "Questa finestra non è ancora disponibile in questa versione di Pelmar.");
}

PlaceholderWindow::PlaceholderWindow(const QString &title, const QString &note, QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(title);
    auto *central = new QWidget(this);
    central->setObjectName(QStringLiteral("window.placeholder"));
    auto *layout = new QVBoxLayout(central);
    // This stretch and the one after the note share the spare height equally, which keeps the two
    // labels in the vertical middle at any window size.
    layout->addStretch();
    auto *heading = new QLabel(title, central);
    heading->setFont(brandFont(28));
    heading->setAlignment(Qt::AlignHCenter);
    layout->addWidget(heading);
    auto *text = new QLabel(note, central);
    text->setObjectName(QStringLiteral("window.placeholderNote"));
    text->setAlignment(Qt::AlignHCenter);
    text->setWordWrap(true);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    layout->addWidget(text);
    layout->addStretch();
    // The window takes ownership of the central widget, and the labels go with it.
    setCentralWidget(central);
}

} // namespace pelmar::app
