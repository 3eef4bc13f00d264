// Drawing and input of the connection bar.
#include "app/workspace/connection_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "app/kit/elided_label.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/workspace/pending_work_prompt.h"

namespace pelmar::app {

namespace {

using Kind = ConnectionBarModel::ItemKind;
using Tone = ConnectionBarModel::Tone;

QColor toneColor(Tone tone)
{
    switch (tone) {
    case Tone::brandGreen: return brandAccent.current();
    case Tone::red: return EditorColors::red.current();
    case Tone::cyan: return EditorColors::cyan.current();
    case Tone::green: return QColor(0x34, 0xC7, 0x59);
    case Tone::secondary: return secondaryText.current();
    case Tone::secondaryHalf: {
        QColor color = secondaryText.current();
        color.setAlphaF(0.5);
        return color;
    }
    case Tone::orange: return EditorColors::orange.current();
    }
    return {};
}

// A small padlock, closed or open.
QIcon lockIcon(bool open, const QColor &color)
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 3.2));
    painter.setBrush(Qt::NoBrush);
    QPainterPath shackle;
    shackle.moveTo(10, 15);
    shackle.lineTo(10, 10);
    shackle.arcTo(10, 3, 12, 12, 180, -180);
    shackle.lineTo(22, open ? 7 : 15);
    if (open)
        painter.translate(4, -2);
    painter.drawPath(shackle);
    painter.resetTransform();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(6, 14, 20, 15), 3, 3);
    return QIcon(pixmap);
}

class StatusDotWidget final : public QWidget {
public:
    StatusDotWidget(QColor color, QWidget *parent) : QWidget(parent), m_color(std::move(color)) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        painter.drawEllipse(rect());
    }

private:
    QColor m_color;
};

} // namespace

ConnectionBar::ConnectionBar(ConnectionBarModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("workspace.bar"));
    setFixedHeight(36);
    setMinimumWidth(static_cast<int>(ConnectionBarModel::minimumWidth));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto *layout = new QHBoxLayout(this);
    layout->setSpacing(static_cast<int>(ConnectionBarModel::itemSpacing));
    connect(&m_model, &ConnectionBarModel::changed, this, &ConnectionBar::modelChanged);
    rebuild();
}

QFont ConnectionBar::calloutFont() const
{
    QFont callout = font();
    callout.setPointSizeF(std::max(9.0, callout.pointSizeF() * 0.95));
    return callout;
}

double ConnectionBar::measure(const ConnectionBarModel::Item &item) const
{
    QFont callout = calloutFont();
    const double separator = item.separatorBefore ? 8 + ConnectionBarModel::itemSpacing : 0;
    switch (item.kind) {
    case Kind::statusDot: return 8;
    case Kind::spacer: return 6;
    case Kind::readOnlyLock:
    case Kind::lockButton: return 20;
    case Kind::reconnecting: return 16 + 16;
    case Kind::environmentBadge: {
        QFont badge = callout;
        badge.setPointSizeF(callout.pointSizeF() * 0.78);
        badge.setBold(true);
        badge.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
        return QFontMetricsF(badge).horizontalAdvance(item.text) + 2;
    }
    case Kind::name:
    case Kind::currentObject: {
        QFont semibold = callout;
        semibold.setWeight(QFont::DemiBold);
        return QFontMetricsF(semibold).horizontalAdvance(item.text) + 2 + separator;
    }
    case Kind::databaseMenu:
    case Kind::schemaMenu: return QFontMetricsF(callout).horizontalAdvance(item.text) + 22 + separator;
    case Kind::reconnectButton: return QFontMetricsF(callout).horizontalAdvance(item.text) + 24;
    default: return QFontMetricsF(callout).horizontalAdvance(item.text) + 2 + separator;
    }
}

QSize ConnectionBar::sizeHint() const
{
    const double width = m_model.naturalWidth(ConnectionBarModel::Detail::all,
                                              [this](const ConnectionBarModel::Item &item) { return measure(item); });
    return {static_cast<int>(std::ceil(width)), 36};
}

QSize ConnectionBar::minimumSizeHint() const
{
    return {static_cast<int>(ConnectionBarModel::minimumWidth), 36};
}

void ConnectionBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const auto detail = m_model.fittingDetail(
        width(), [this](const ConnectionBarModel::Item &item) { return measure(item); });
    if (detail == m_detail)
        return;
    if (menuInUse())
        m_rebuildHeldBack = true;
    else
        rebuild();
}

bool ConnectionBar::menuOpen() const
{
    for (const QToolButton *button : findChildren<QToolButton *>(Qt::FindDirectChildrenOnly))
        if (button->menu() && button->menu()->isVisible())
            return true;
    return false;
}

bool ConnectionBar::menuButtonDown() const
{
    for (const QToolButton *button : findChildren<QToolButton *>(Qt::FindDirectChildrenOnly))
        if (button->menu() && button->isDown())
            return true;
    return false;
}

bool ConnectionBar::menuInUse() const
{
    return menuOpen() || menuButtonDown();
}

void ConnectionBar::rebuildIfHeldBack()
{
    if (!m_rebuildHeldBack)
        return;
    // A menu open again brings this back as it closes.
    if (menuOpen())
        return;
    if (menuButtonDown()) {
        // The closed menu's loop is still unwinding inside its button's click.
        QTimer::singleShot(0, this, &ConnectionBar::rebuildIfHeldBack);
        return;
    }
    m_rebuildHeldBack = false;
    modelChanged();
}

QWidget *ConnectionBar::makeItem(const ConnectionBarModel::Item &item)
{
    const QFont callout = calloutFont();
    switch (item.kind) {
    case Kind::statusDot: {
        auto *dot = new StatusDotWidget(toneColor(m_model.statusTone()), this);
        dot->setObjectName(QStringLiteral("workspace.bar.status"));
        dot->setToolTip(item.tooltip);
        return dot;
    }
    case Kind::environmentBadge: {
        auto *badge = new ElidedLabel(item.text, this);
        badge->setObjectName(QStringLiteral("workspace.bar.environment"));
        QFont font = callout;
        font.setPointSizeF(callout.pointSizeF() * 0.78);
        font.setBold(true);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
        badge->setFont(font);
        badge->setStyleSheet(QStringLiteral("color: %1;").arg(toneColor(m_model.environmentTone()).name()));
        // Its whole width while the bar has room; "…" and the tooltip when it has not.
        badge->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        badge->setOwnToolTip(item.tooltip);
        return badge;
    }
    case Kind::name:
    case Kind::currentObject:
    case Kind::version:
    case Kind::place:
    case Kind::latency: {
        auto *label = new ElidedLabel(item.text, this);
        QFont font = callout;
        if (item.kind == Kind::name || item.kind == Kind::currentObject)
            font.setWeight(QFont::DemiBold);
        if (item.kind == Kind::latency) {
            font.setPointSizeF(callout.pointSizeF() * 0.9);
            font.setStyleHint(QFont::Monospace);
        }
        label->setFont(font);
        if (item.kind == Kind::version || item.kind == Kind::latency)
            label->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
        const char *names[] = {"", "", "workspace.bar.name", "workspace.bar.version", "workspace.bar.place", "", "",
                               "workspace.bar.object", "", "", "", "", "", "workspace.bar.latency"};
        label->setObjectName(QString::fromLatin1(names[static_cast<int>(item.kind)]));
        label->setOwnToolTip(item.tooltip);
        // The version and the latency are never cut; names give way first.
        const bool fixed = item.kind == Kind::version || item.kind == Kind::latency;
        label->setSizePolicy(fixed ? QSizePolicy::Fixed : QSizePolicy::Preferred, QSizePolicy::Preferred);
        if (!fixed)
            label->setMinimumWidth(1);
        return label;
    }
    case Kind::databaseMenu:
    case Kind::schemaMenu: {
        const bool database = item.kind == Kind::databaseMenu;
        auto *button = new QToolButton(this);
        button->setObjectName(database ? QStringLiteral("workspace.bar.database") : QStringLiteral("workspace.bar.schema"));
        button->setText(mnemonicSafe(item.text));
        button->setFont(callout);
        button->setToolTip(item.tooltip);
        button->setAutoRaise(true);
        button->setPopupMode(QToolButton::InstantPopup);
        auto *menu = new QMenu(button);
        menu->addSection(database ? tr("Database") : tr("Schema"));
        const auto &state = m_model.sqlState();
        const QStringList names = database ? state.databases : state.schemas;
        const QString current = database ? state.currentDatabase : state.currentSchema.value_or(QString());
        for (const QString &name : names) {
            QAction *action = menu->addAction(mnemonicSafe(name));
            action->setCheckable(true);
            action->setChecked(name == current);
            connect(action, &QAction::triggered, this, [this, database, name] {
                database ? m_model.chooseDatabase(name) : m_model.chooseSchema(name);
            });
        }
        button->setMenu(menu);
        // What changed while the menu was open shows once it has closed.
        connect(menu, &QMenu::aboutToHide, this,
                [this] { QTimer::singleShot(0, this, &ConnectionBar::rebuildIfHeldBack); });
        return button;
    }
    case Kind::spacer: {
        auto *spacer = new QWidget(this);
        spacer->setMinimumWidth(6);
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        return spacer;
    }
    case Kind::readOnlyLock: {
        auto *lock = new QLabel(this);
        lock->setObjectName(QStringLiteral("workspace.bar.readOnly"));
        lock->setPixmap(lockIcon(false, secondaryText.current()).pixmap(14, 14));
        lock->setToolTip(item.tooltip);
        return lock;
    }
    case Kind::lockButton: {
        const bool locked = m_model.isLocked();
        auto *button = new QToolButton(this);
        button->setObjectName(QStringLiteral("workspace.bar.lock"));
        button->setAutoRaise(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setIcon(lockIcon(!locked, locked ? secondaryText.current() : EditorColors::orange.current()));
        button->setIconSize(QSize(14, 14));
        button->setToolTip(item.tooltip);
        connect(button, &QToolButton::clicked, this, [this] { m_model.toggleLock(); });
        return button;
    }
    case Kind::reconnecting: {
        auto *busy = new QProgressBar(this);
        busy->setObjectName(QStringLiteral("workspace.bar.reconnecting"));
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(16, 8);
        busy->setContentsMargins(8, 0, 8, 0);
        return busy;
    }
    case Kind::reconnectButton: {
        auto *button = new QPushButton(item.text, this);
        button->setObjectName(QStringLiteral("workspace.bar.reconnect"));
        button->setToolTip(item.tooltip);
        button->setFont(callout);
        const QColor red = EditorColors::red.current();
        button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; "
                                             "padding: 3px 10px; font-weight: 600; }")
                                  .arg(red.name()));
        connect(button, &QPushButton::clicked, this, [this] {
            // Unapplied edits are not carried across: the user chooses.
            if (const auto question = m_model.workspace().pendingWorkQuestion(PendingWorkOccasion::reconnect))
                if (!askPendingWork(window(), *question, QStringLiteral("workspace.bar.reconnectQuestion")))
                    return;
            m_model.reconnect();
        });
        return button;
    }
    }
    return new QWidget(this);
}

QString ConnectionBar::signature(const std::vector<ConnectionBarModel::Item> &row) const
{
    QString text = QString::number(static_cast<int>(m_detail)) + QLatin1Char('|') +
                   QString::number(static_cast<int>(m_model.statusTone())) +
                   QString::number(static_cast<int>(m_model.environmentTone())) +
                   QString::number(m_model.isLocked()) + QLatin1Char('|');
    const auto &state = m_model.sqlState();
    text += state.databases.join(QLatin1Char(',')) + QLatin1Char('|') + state.schemas.join(QLatin1Char(',')) +
            QLatin1Char('|');
    for (const auto &item : row)
        text += QString::number(static_cast<int>(item.kind)) + QLatin1Char(':') +
                (item.kind == Kind::latency || item.kind == Kind::statusDot ? QString() : item.text + item.tooltip) +
                QLatin1Char(';');
    return text;
}

void ConnectionBar::modelChanged()
{
    // The natural width follows the items (a latency arriving): a band that sizes the bar to it
    // places it again.
    updateGeometry();
    const auto detail = m_model.fittingDetail(width(), [this](const ConnectionBarModel::Item &item) { return measure(item); });
    const auto row = m_model.row(detail);
    if (detail == m_detail && signature(row) == m_signature) {
        // Each ping's answer time changes only texts: set in place, nothing laid out again.
        for (const auto &item : row) {
            if (item.kind == Kind::latency)
                if (auto *label = findChild<QLabel *>(QStringLiteral("workspace.bar.latency")))
                    label->setText(item.text);
            if (item.kind == Kind::statusDot)
                if (auto *dot = findChild<QWidget *>(QStringLiteral("workspace.bar.status")))
                    dot->setToolTip(item.tooltip);
        }
        if (m_model.workspace().reconnectProblem() && !m_problemShown)
            showReconnectProblem();
        return;
    }
    if (menuInUse()) {
        m_rebuildHeldBack = true;
        return;
    }
    rebuild();
}

void ConnectionBar::rebuild()
{
    auto *layout = static_cast<QHBoxLayout *>(this->layout());
    while (QLayoutItem *old = layout->takeAt(0)) {
        // Deleted later: the click that led here may still be running in one of them.
        if (QWidget *widget = old->widget()) {
            widget->setObjectName(QString());
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete old;
    }
    m_detail = m_model.fittingDetail(width(), [this](const ConnectionBarModel::Item &item) { return measure(item); });
    const bool lost = m_model.workspace().isLost();
    layout->setContentsMargins(static_cast<int>(ConnectionBarModel::leadingPadding), 0,
                               static_cast<int>(lost ? ConnectionBarModel::lostTrailingPadding
                                                     : ConnectionBarModel::trailingPadding),
                               0);
    const auto row = m_model.row(m_detail);
    m_signature = signature(row);
    for (const auto &item : row) {
        if (item.separatorBefore) {
            auto *chevron = new QLabel(QStringLiteral("›"), this);
            QFont font = calloutFont();
            font.setWeight(QFont::DemiBold);
            chevron->setFont(font);
            chevron->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
            layout->addWidget(chevron);
        }
        QWidget *widget = makeItem(item);
        const bool grows = item.kind == Kind::spacer;
        layout->addWidget(widget, grows ? 1 : 0);
    }
    update();
    if (m_model.workspace().reconnectProblem() && !m_problemShown)
        showReconnectProblem();
}

void ConnectionBar::showReconnectProblem()
{
    m_problemShown = true;
    auto *box = plainMessageBox(QMessageBox::Warning, tr("Il server non risponde ancora"),
                                tr("Il server non risponde ancora"), *m_model.workspace().reconnectProblem(),
                                QMessageBox::NoButton, window());
    box->setObjectName(QStringLiteral("workspace.bar.reconnectProblem"));
    box->addButton(tr("OK"), QMessageBox::RejectRole);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this] {
        m_problemShown = false;
        m_model.dismissReconnectProblem();
    });
    box->open();
}

void ConnectionBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor base = palette().color(QPalette::Base);
    base.setAlphaF(0.85);
    QColor tint = toneColor(m_model.statusTint());
    tint.setAlphaF(0.22);
    painter.setPen(QPen(palette().color(QPalette::Mid), 0.6));
    painter.setBrush(base);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.setBrush(tint);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
}

} // namespace pelmar::app
