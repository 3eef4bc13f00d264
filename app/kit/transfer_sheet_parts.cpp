// The transfer sheets' shared pages and styles.
#include "app/kit/transfer_sheet_parts.h"

#include <algorithm>

#include <QFrame>
#include <QLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/kit/theme.h"

namespace pelmar::app {

// Builds the pages of a transfer sheet inside a QStackedWidget and switches between them. The
// caller gets a form from addFormPage, fills its body and hands the same SheetFormPage to
// addButtonBar, which appends below that body; addResultPage adds a page of its own, and
// showSheetPage shows one by index and fixes the sheet's size. No state is kept here. Colours are
// read when a style is made, so a style sheet already set keeps its colour through a switch of
// appearance until it is set again.
QString accentButtonStyle()
{
    return QStringLiteral("QPushButton:enabled { background: %1; color: #101010; }").arg(brandAccent.current().name());
}

QString secondaryTextStyle()
{
    return QStringLiteral("color: %1;").arg(secondaryText.current().name());
}

SheetFormPage addFormPage(QStackedWidget &pages)
{
    SheetFormPage form;
    form.page = new QWidget(&pages);
    auto *column = new QVBoxLayout(form.page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    form.body = new QVBoxLayout;
    form.body->setContentsMargins(16, 16, 16, 8);
    // The stretch of 1 gives the body all the height that the divider and the bar, added later
    // without stretch, leave over.
    column->addLayout(form.body, 1);
    pages.addWidget(form.page);
    return form;
}

void addButtonBar(SheetFormPage &form, const QString &prefix, QPushButton &action)
{
    // The cast holds because addFormPage gave the page a QVBoxLayout; a form whose page is null or
    // laid out otherwise must not be passed.
    auto *column = static_cast<QVBoxLayout *>(form.page->layout());
    auto *divider = new QFrame(form.page);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);
    form.bar = new QHBoxLayout;
    form.bar->setContentsMargins(16, 16, 16, 16);
    form.cancel = new QPushButton(QObject::tr("Annulla"), form.page);
    form.cancel->setObjectName(prefix + QStringLiteral(".cancel"));
    action.setStyleSheet(accentButtonStyle());
    action.setDefault(true);
    form.bar->addStretch(1);
    form.bar->addWidget(form.cancel);
    form.bar->addWidget(&action);
    // The bar has no parent widget while it is filled; nesting it here is what makes the page the
    // parent of `action`.
    column->addLayout(form.bar);
}

QPushButton *addResultPage(QStackedWidget &pages, const QString &prefix, QLabel &mark, QLabel &text,
                           std::initializer_list<QWidget *> belowText, std::initializer_list<QPushButton *> buttons)
{
    auto *page = new QWidget(&pages);
    auto *column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);
    QFont markFont = mark.font();
    markFont.setPixelSize(40);
    mark.setFont(markFont);
    mark.setAlignment(Qt::AlignCenter);
    text.setObjectName(prefix + QStringLiteral(".result"));
    text.setAlignment(Qt::AlignCenter);
    text.setWordWrap(true);
    text.setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *close = new QPushButton(QObject::tr("Chiudi"), page);
    close->setObjectName(prefix + QStringLiteral(".close"));
    close->setStyleSheet(accentButtonStyle());
    close->setDefault(true);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    for (QPushButton *button : buttons)
        row->addWidget(button);
    row->addWidget(close);
    row->addStretch(1);
    // This stretch and the one after the buttons share the spare height equally, which keeps the
    // group centred.
    column->addStretch(1);
    column->addWidget(&mark);
    column->addWidget(&text);
    for (QWidget *widget : belowText)
        column->addWidget(widget);
    column->addLayout(row);
    column->addStretch(1);
    pages.addWidget(page);
    return close;
}

void showSheetPage(QWidget &sheet, QStackedWidget &pages, int index, QSize full, bool result)
{
    // The pages not shown ask for no room, so that the stack is only as tall as the page it shows.
    for (int i = 0; i < pages.count(); ++i)
        pages.widget(i)->setSizePolicy(i == index ? QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred)
                                                  : QSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored));
    pages.setCurrentIndex(index);
    // Form and progress pages take the full size and need no measuring.
    if (!result) {
        sheet.setFixedSize(full);
        return;
    }
    QLayout *column = pages.widget(index)->layout();
    // Brings the layout up to date before it is measured, as the texts may just have changed.
    column->activate();
    // Wrapped text is taller in a narrow sheet, so the height is asked for at the width the sheet
    // will get.
    const int height = column->hasHeightForWidth() ? column->totalHeightForWidth(full.width())
                                                   : column->totalSizeHint().height();
    // With a full height of 420, a page needing 120 gets 160, one needing 300 keeps 300 and one
    // needing 500 gets 420. The full height must be at least 160, or the bounds of the clamp would
    // be reversed.
    sheet.setFixedSize(full.width(), std::clamp(height, 160, full.height()));
}

void showResultMark(QLabel &mark, bool done)
{
    mark.setText(done ? QStringLiteral("✔") : QStringLiteral("✖"));
    mark.setStyleSheet(
        QStringLiteral("color: %1;").arg((done ? EditorColors::green : EditorColors::red).current().name()));
}

void followRunning(QTimer &tick, bool running)
{
    // Starting an active QTimer begins its interval anew, so calls coming faster than the interval
    // would keep it from ever firing.
    if (running && !tick.isActive())
        tick.start();
    if (!running)
        tick.stop();
}

} // namespace pelmar::app
