// The palette and the appearance switch.
#include "app/kit/theme.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QStyle>

#include "app/kit/app_style.h"
#include "core/settings/settings_store.h"

namespace pelmar::app {

namespace {

// Splits 0xRRGGBB into its bytes: 0x21222C gives red 33, green 34, blue 44. Bits above the low 24
// are masked off and the colour is opaque.
QColor rgb(std::uint32_t value)
{
    return QColor::fromRgb((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

// The desktop's colour scheme from the settings portal (1 dark, 2 light), else the lightness of
// the palette the platform theme gives the style.
bool systemPrefersDark()
{
    QDBusMessage read = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                       QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    read << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Blocks the calling thread for at most 300 ms; a timeout or an error gives a reply of another
    // type, and the palette decides instead.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(read, QDBus::Block, 300);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        QVariant value = reply.arguments().first();
        // The portal's Read can wrap the number in more than one variant, so layers are peeled
        // until a plain value is left.
        while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        const uint scheme = value.toUInt();
        // Zero (no preference, or a value that is not a number) and any other number fall through
        // to the palette.
        if (scheme == 1 || scheme == 2)
            return scheme == 1;
    }
    return QApplication::style()->standardPalette().color(QPalette::Window).lightness() < 128;
}

} // namespace

QColor ColorPair::resolve(bool darkAppearance) const
{
    return rgb(darkAppearance ? dark : light);
}

// Looks the appearance up at each call, so a colour kept from an earlier call goes stale after a
// switch.
QColor ColorPair::current() const
{
    return resolve(darkAppearanceInUse());
}

// Any unrecognised text, the empty one included, counts as dark, matching the default for a
// missing setting in storedAppearance().
Appearance appearanceFromSetting(const QString &value)
{
    if (value == QLatin1String("system"))
        return Appearance::system;
    if (value == QLatin1String("light"))
        return Appearance::light;
    return Appearance::dark;
}

Appearance storedAppearance(const SettingsStore &settings)
{
    return appearanceFromSetting(QString::fromStdString(settings.text("appearance").value_or("dark")));
}

// Base does double duty: darkAppearanceInUse() reads its lightness back to tell which variant is
// installed, so the dark background must stay below 128 and the light one at 128 or above.
QPalette paletteFor(bool darkAppearance)
{
    const auto c = [darkAppearance](const ColorPair &pair) { return pair.resolve(darkAppearance); };
    QPalette palette;
    const QColor window = darkAppearance ? rgb(0x21222C) : rgb(0xF5F5F7);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, c(EditorColors::foreground));
    palette.setColor(QPalette::Base, c(EditorColors::background));
    palette.setColor(QPalette::AlternateBase, c(EditorColors::stripe));
    palette.setColor(QPalette::Text, c(EditorColors::foreground));
    palette.setColor(QPalette::Button, c(tileColor));
    palette.setColor(QPalette::ButtonText, c(EditorColors::foreground));
    palette.setColor(QPalette::ToolTipBase, c(tileColor));
    palette.setColor(QPalette::ToolTipText, c(EditorColors::foreground));
    palette.setColor(QPalette::PlaceholderText, c(secondaryText));
    palette.setColor(QPalette::Highlight, c(brandAccent));
    palette.setColor(QPalette::HighlightedText, darkAppearance ? rgb(0x10111A) : rgb(0xFFFFFF));
    palette.setColor(QPalette::Link, c(brandAccent));
    palette.setColor(QPalette::BrightText, c(EditorColors::red));
    palette.setColor(QPalette::Mid, c(EditorColors::gridLine));
    palette.setColor(QPalette::Light, darkAppearance ? rgb(0x4A4D60) : rgb(0xFFFFFF));
    palette.setColor(QPalette::Dark, darkAppearance ? rgb(0x191A21) : rgb(0xC8C8CC));
    // The calls above set a role for all colour groups at once, so the disabled colours must come
    // after them or be overwritten.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, c(secondaryText));
    palette.setColor(QPalette::Disabled, QPalette::Highlight, c(EditorColors::selection));
    return palette;
}

void applyAppearance(Appearance appearance)
{
    auto *application = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!application)
        return;
    QApplication::setStyle(new AppStyle);
    // The style is already installed here, as systemPrefersDark() may ask it for its standard
    // palette. The portal is only queried for the system setting.
    const bool dark = appearance == Appearance::dark || (appearance == Appearance::system && systemPrefersDark());
    QApplication::setPalette(paletteFor(dark));
}

// Without a GUI application there is no palette to read, and the answer is dark.
bool darkAppearanceInUse()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return true;
    return QGuiApplication::palette().color(QPalette::Base).lightness() < 128;
}

void followAppearance(QObject *watcher)
{
    QCoreApplication::instance()->installEventFilter(watcher);
}

// `dark` holds the caller's last known appearance and is updated here, so one switch is reported
// once: with `dark` true and a Base lightness of 240 it becomes false and the call returns true; a
// repeated event then returns false. The check on `watched` is needed because a filter on the
// application also sees events of other objects.
bool appearanceSwitched(const QObject *watched, const QEvent *event, bool &dark)
{
    if (watched != QCoreApplication::instance() || event->type() != QEvent::ApplicationPaletteChange ||
        dark == darkAppearanceInUse())
        return false;
    dark = darkAppearanceInUse();
    return true;
}

// Works on a copy and leaves other roles alone. Each call sets all colour groups, so the disabled
// text and highlight colours from paletteFor() are replaced too.
QPalette withEditorColours(QPalette palette, bool darkAppearance)
{
    palette.setColor(QPalette::Base, EditorColors::background.resolve(darkAppearance));
    palette.setColor(QPalette::Text, EditorColors::foreground.resolve(darkAppearance));
    palette.setColor(QPalette::Highlight, EditorColors::selection.resolve(darkAppearance));
    palette.setColor(QPalette::HighlightedText, EditorColors::foreground.resolve(darkAppearance));
    return palette;
}

} // namespace pelmar::app
