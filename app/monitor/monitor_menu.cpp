// The monitor panel's widgets: target rows and action rows that highlight under the pointer.
#include "app/monitor/monitor_menu.h"

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/badges.h"
#include "app/kit/elided_label.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

using namespace monitor;

namespace {

bool darkAppearance(const QWidget *widget)
{
    return widget->palette().color(QPalette::Window).lightness() < 128;
}

QColor stateColor(const std::optional<HealthState> &state, const QWidget *widget)
{
    const bool dark = darkAppearance(widget);
    if (state == HealthState::up)
        return EditorColors::green.resolve(dark);
    if (state == HealthState::degraded)
        return EditorColors::orange.resolve(dark);
    if (state == HealthState::down)
        return EditorColors::red.resolve(dark);
    QColor grey = secondaryText.resolve(dark);
    grey.setAlphaF(0.5);
    return grey;
}

// A row that fills a rounded rectangle while the pointer is over it and runs `clicked`.
class HoverRow : public QWidget {
public:
    HoverRow(QColor hoverFill, std::function<void()> clicked, QWidget *parent = nullptr)
        : QWidget(parent), m_fill(hoverFill), m_clicked(std::move(clicked))
    {
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
    }
    bool hovering() const { return m_hovering; }

protected:
    void enterEvent(QEnterEvent *) override { setHovering(true); }
    void leaveEvent(QEvent *) override { setHovering(false); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_clicked)
            m_clicked();
    }
    void paintEvent(QPaintEvent *) override
    {
        if (!m_hovering)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, m_fill);
    }
    virtual void hoverChanged() {}

private:
    void setHovering(bool hovering)
    {
        m_hovering = hovering;
        hoverChanged();
        update();
    }
    QColor m_fill;
    std::function<void()> m_clicked;
    bool m_hovering = false;
};

class StatusDot : public QWidget {
public:
    StatusDot(QColor color, QWidget *parent) : QWidget(parent), m_color(color) { setFixedSize(9, 9); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        paintStatusDot(painter, QPointF(4.5, 4.5), 9, m_color);
    }

private:
    QColor m_color;
};

class ActionRow : public HoverRow {
public:
    ActionRow(const QString &title, const QPixmap &symbol, QColor accent, std::function<void()> action,
              QWidget *parent)
        : HoverRow(accent, std::move(action), parent)
    {
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 4, 8, 4);
        layout->setSpacing(8);
        m_icon = new QLabel(this);
        m_icon->setObjectName(QStringLiteral("monitor.action.symbol"));
        m_icon->setPixmap(symbol);
        m_title = new ElidedLabel(title, this);
        layout->addWidget(m_icon);
        layout->addWidget(m_title, 1);
        setAccessibleName(title);
    }

protected:
    void hoverChanged() override { m_title->setStyleSheet(hovering() ? QStringLiteral("color: white") : QString()); }

private:
    QLabel *m_icon = nullptr;
    ElidedLabel *m_title = nullptr;
};

} // namespace

MonitorMenu::MonitorMenu(MonitorMenuModel &model, Actions actions, QWidget *parent)
    : QFrame(parent, Qt::Popup), m_model(model), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("monitor.menu"));
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(300);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(14, 12, 14, 8);
    auto *title = new QLabel(tr("Pelmar"), this);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    auto *refresh = new QToolButton(this);
    refresh->setObjectName(QStringLiteral("monitor.checkNow"));
    refresh->setAutoRaise(true);
    refresh->setFocusPolicy(Qt::NoFocus);
    refresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    refresh->setToolTip(tr("Controlla ora"));
    connect(refresh, &QToolButton::clicked, this, [this] {
        if (m_model.canCheckNow())
            m_model.checkNow();
    });
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(refresh);
    column->addLayout(header);

    auto *rowsHolder = new QWidget(this);
    m_rows = new QVBoxLayout(rowsHolder);
    column->addWidget(rowsHolder);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto *actionsHolder = new QWidget(this);
    auto *actionColumn = new QVBoxLayout(actionsHolder);
    actionColumn->setContentsMargins(6, 6, 6, 6);
    actionColumn->setSpacing(0);
    const QColor accent = brandAccent.resolve(darkAppearance(this));
    const auto run = [this](const std::function<void()> &action) {
        return [this, action] {
            close();
            if (action)
                action();
        };
    };
    const auto standard = [this](QStyle::StandardPixmap symbol) { return style()->standardIcon(symbol).pixmap(14, 14); };
    actionColumn->addWidget(new ActionRow(tr("Apri la libreria"), standard(QStyle::SP_DirIcon), accent,
                                          run(m_actions.openLibrary), actionsHolder));
    actionColumn->addWidget(new ActionRow(tr("Impostazioni"), standard(QStyle::SP_FileDialogDetailedView), accent,
                                          run(m_actions.openSettings), actionsHolder));
    // The style's close cross is dark grey, lost on the dark menu: the symbol in the text's colour.
    actionColumn->addWidget(new ActionRow(tr("Esci da Pelmar"),
                                          symbolPixmap(QStringLiteral("xmark.circle.fill"),
                                                       palette().color(QPalette::WindowText), 14, devicePixelRatioF()),
                                          accent, run(m_actions.quit), actionsHolder));
    column->addWidget(actionsHolder);

    connect(&m_model, &MonitorMenuModel::changed, this, &MonitorMenu::rebuildRows);
    rebuildRows();
}

void MonitorMenu::rebuildRows()
{
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto rows = m_model.rows();
    if (rows.empty()) {
        m_rows->setContentsMargins(14, 0, 14, 12);
        auto *empty = new QLabel(MonitorMenuModel::emptyText(), this);
        empty->setObjectName(QStringLiteral("monitor.empty"));
        // The menu is 300 px wide: the text takes the lines it needs.
        empty->setWordWrap(true);
        empty->setForegroundRole(QPalette::PlaceholderText);
        m_rows->addWidget(empty);
        adjustSize();
        return;
    }
    m_rows->setContentsMargins(6, 0, 6, 8);
    m_rows->setSpacing(2);
    QColor hover = palette().color(QPalette::WindowText);
    hover.setAlphaF(0.08);
    for (const auto &row : rows) {
        const MonitorTarget target = row.target;
        auto *widget = new HoverRow(hover, [this, target] {
            close();
            if (m_actions.openTarget)
                m_actions.openTarget(target);
        });
        widget->setObjectName(QStringLiteral("monitor.row"));
        widget->setToolTip(row.tooltip);
        auto *layout = new QHBoxLayout(widget);
        layout->setContentsMargins(8, 5, 8, 5);
        layout->setSpacing(10);
        layout->addWidget(new StatusDot(stateColor(row.state, this), widget));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *name = new ElidedLabel(row.name, widget);
        auto *detail = new ElidedLabel(row.detail, widget);
        QFont caption = detail->font();
        caption.setPointSizeF(caption.pointSizeF() * 0.85);
        detail->setFont(caption);
        detail->setForegroundRole(QPalette::PlaceholderText);
        texts->addWidget(name);
        texts->addWidget(detail);
        layout->addLayout(texts, 1);
        if (!row.time.isEmpty()) {
            auto *time = new QLabel(row.time, widget);
            QFont small = time->font();
            small.setPointSizeF(small.pointSizeF() * 0.78);
            time->setFont(small);
            time->setForegroundRole(QPalette::PlaceholderText);
            layout->addWidget(time);
        }
        m_rows->addWidget(widget);
    }
    adjustSize();
}

QIcon MonitorMenu::trayIcon(MonitorMenuModel::Icon kind)
{
    switch (kind) {
    case MonitorMenuModel::Icon::alert: return QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical);
    case MonitorMenuModel::Icon::warning: return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
    case MonitorMenuModel::Icon::app: break;
    }
    return programIcon();
}

} // namespace pelmar::app
