// Fusion's clear button of a line field, the first standard icon every window asks for.
#include "app/shell/app_style.h"

#include <QPixmap>
#include <QStyleFactory>

#include "app/shell/theme_icons.h"

namespace pelmar::app {

AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QIcon AppStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption *option, const QWidget *widget) const
{
    // Without a desktop theme Fusion searches hicolor, finds nothing and draws Qt's own picture;
    // the search's first use reads hicolor's whole index. Qt's own picture straight away.
    if (standardIcon == SP_LineEditClearButton && !desktopHasIconTheme()) {
        const QPixmap builtIn(QStringLiteral(":/qt-project.org/styles/commonstyle/images/cleartext-16.png"));
        if (!builtIn.isNull())
            return QIcon(builtIn);
    }
    return QProxyStyle::standardIcon(standardIcon, option, widget);
}

} // namespace pelmar::app
