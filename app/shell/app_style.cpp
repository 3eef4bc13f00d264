// Fusion's clear button of a line field and the tool bars' extension arrow: standard icons every
// window asks for at its start.
#include "app/shell/app_style.h"

#include <QGuiApplication>
#include <QImageReader>
#include <QPixmap>
#include <QStyleFactory>
#include <QStyleOption>

#include "app/shell/theme_icons.h"

namespace pelmar::app {

namespace {

const QString qtPictures = QStringLiteral(":/qt-project.org/styles/commonstyle/images/");

// One of Qt's own pictures, read as the PNG it is. Left to guess, the reader first asks every
// image plugin installed (GIF, ICO, JPEG, SVG …) whether it reads PNG, loading each of them.
QPixmap qtPicture(const QString &name)
{
    QImageReader reader(qtPictures + name, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

QIcon qtIcon(const QString &stem, std::initializer_list<int> sizes)
{
    QIcon icon;
    for (const int size : sizes) {
        const QPixmap picture = qtPicture(QStringLiteral("%1-%2.png").arg(stem).arg(size));
        if (!picture.isNull())
            icon.addPixmap(picture);
    }
    return icon;
}

} // namespace

AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

QIcon AppStyle::standardIcon(StandardPixmap standardIcon, const QStyleOption *option, const QWidget *widget) const
{
    QIcon icon;
    switch (standardIcon) {
    case SP_LineEditClearButton:
        // Without a desktop theme Fusion searches hicolor, finds nothing and draws Qt's own
        // picture; the search's first use reads hicolor's whole index. Qt's own picture at once.
        if (!desktopHasIconTheme())
            icon = qtIcon(QStringLiteral("cleartext"), {16});
        break;
    case SP_ToolBarHorizontalExtensionButton: {
        const bool rightToLeft = (option ? option->direction : QGuiApplication::layoutDirection()) == Qt::RightToLeft;
        icon = qtIcon(rightToLeft ? QStringLiteral("toolbar-ext-h-rtl") : QStringLiteral("toolbar-ext-h"), {8, 16, 32});
        break;
    }
    case SP_ToolBarVerticalExtensionButton:
        icon = qtIcon(QStringLiteral("toolbar-ext-v"), {5, 10, 20});
        break;
    default:
        break;
    }
    return icon.isNull() ? QProxyStyle::standardIcon(standardIcon, option, widget) : icon;
}

} // namespace pelmar::app
