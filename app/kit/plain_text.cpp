// The literal labels and message boxes.
#include "app/kit/plain_text.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QTabBar>
#include <QToolTip>

namespace pelmar::app {

QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    makePlain(label);
    label->setText(text);
    return label;
}

void makePlain(QLabel *label)
{
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(label->textInteractionFlags() & ~Qt::LinksAccessibleByMouse);
    label->setOpenExternalLinks(false);
}

void setPlainInformativeText(QMessageBox *box, const QString &informativeText)
{
    box->setInformativeText(informativeText);
    // The informative label is made on the first non-empty text; it takes its own format.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        makePlain(label);
}

QMessageBox *plainMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text,
                             const QString &informativeText, QMessageBox::StandardButtons buttons,
                             QWidget *parent)
{
    auto *box = new QMessageBox(icon, title, QString(), buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    if (!informativeText.isEmpty())
        setPlainInformativeText(box, informativeText);
    return box;
}

QString literalRichText(const QString &text)
{
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

namespace {

// Sees each tooltip before the widget does; a tip that Qt would take for markup is shown here,
// escaped, and the widget never sees the event. Any other tip is left to Qt, which shows it plain.
class LiteralToolTips final : public QObject {
public:
    explicit LiteralToolTips(QObject *owner) : QObject(owner) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::ToolTip || !watched->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(watched);
        const auto *help = static_cast<QHelpEvent *>(event);
        QString tip;
        QRect area;
        if (!tipAt(widget, help->pos(), tip, area) || tip.isEmpty() || !Qt::mightBeRichText(tip))
            return false;
        QToolTip::showText(help->globalPos(), literalRichText(tip), widget, area);
        return true;
    }

private:
    // The tip Qt would show for a help event at `pos` of `widget`, and the area it belongs to.
    static bool tipAt(QWidget *widget, const QPoint &pos, QString &tip, QRect &area)
    {
        if (auto *view = qobject_cast<QAbstractItemView *>(widget->parentWidget()); view && view->viewport() == widget) {
            const QModelIndex index = view->indexAt(pos);
            if (!index.isValid())
                return false;
            tip = index.data(Qt::ToolTipRole).toString();
            area = view->visualRect(index);
            return true;
        }
        if (auto *menu = qobject_cast<QMenu *>(widget)) {
            QAction *action = menu->actionAt(pos);
            if (!action || !menu->toolTipsVisible())
                return false;
            tip = action->toolTip();
            area = menu->actionGeometry(action);
            return true;
        }
        if (auto *tabs = qobject_cast<QTabBar *>(widget)) {
            const int index = tabs->tabAt(pos);
            if (index >= 0) {
                tip = tabs->tabToolTip(index);
                area = tabs->tabRect(index);
                return true;
            }
        }
        tip = widget->toolTip();
        area = widget->rect();
        return true;
    }
};

} // namespace

void showToolTipsLiterally(QObject *owner)
{
    QCoreApplication::instance()->installEventFilter(new LiteralToolTips(owner));
}

QString mnemonicSafe(const QString &text)
{
    QString escaped = text;
    escaped.replace(u'&', QStringLiteral("&&"));
    return escaped;
}

} // namespace pelmar::app
