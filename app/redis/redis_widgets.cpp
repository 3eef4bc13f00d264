// The Redis panes' divider and prominent buttons, in the palette of the appearance in use.
#include "app/redis/redis_widgets.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include "app/kit/theme.h"

namespace pelmar::app {

QFrame *redisDivider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setForegroundRole(QPalette::Mid);
    return line;
}

void makeSecondary(QLabel *label)
{
    // The palette's placeholder colour is the secondary text colour of the appearance.
    label->setForegroundRole(QPalette::PlaceholderText);
}

void makeProminent(QPushButton *button)
{
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 5px; padding: 4px "
                                         "16px; font-weight: 600; } QPushButton:disabled { background: %3; }")
                              .arg(brandAccent.current().name(),
                                   darkAppearanceInUse() ? QStringLiteral("#10201C") : QStringLiteral("white"),
                                   secondaryText.current().name()));
}

} // namespace pelmar::app
