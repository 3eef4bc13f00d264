// The inspector's panes, made of labels, buttons and small painted parts.
#include "app/library/library_details_view.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <chrono>

#include "app/library/connection_menu.h"
#include "app/library/library_symbols.h"
#include "app/library/library_view_model.h"
#include "app/library/sftp_access_tiles.h"
#include "app/library/server_collection.h"
#include "app/monitor/monitor_center.h"
#include "app/kit/app_model.h"
#include "app/kit/elided_label.h"
#include "app/kit/badges.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/task.h"
#include "app/kit/theme.h"
#include "monitor/engine/monitor_engine.h"

namespace pelmar::app {

namespace {

constexpr ColorPair serverTint{0xFF82B3, 0xA3144D};

// The colour goes into the style sheet as text, so a label keeps the colour read at that moment.
// refresh() sets the placeholder's sheet again and builds the panes' labels anew, which picks up a
// changed colour.
QString secondaryStyle()
{
    return QStringLiteral("color: %1;").arg(secondaryText.current().name());
}

// A painted square: a connection's badge or a server badge with its symbol.
class BadgeWidget : public QWidget {
public:
    // The painting function outlives the call that builds the widget and runs at each repaint.
    // Whatever it captures must therefore be held by value, not by reference to a local of the
    // pane being built.
    BadgeWidget(int side, std::function<void(QPainter &, const QRectF &)> paint, QWidget *parent)
        : QWidget(parent), m_paint(std::move(paint))
    {
        setFixedSize(side, side);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The painter arrives with antialiasing on and the full widget rectangle, so the function
        // only has to fill the square. Colours it reads through current() are looked up at each
        // paint.
        m_paint(painter, QRectF(rect()));
    }

private:
    std::function<void(QPainter &, const QRectF &)> m_paint;
};

// A status dot, or an environment tag, in a small fixed box.
class MarkWidget : public QWidget {
public:
    // Differs from BadgeWidget in taking any size and in setting no render hint: a painting
    // function that wants smooth edges has to ask for them on the painter itself.
    MarkWidget(QSize size, std::function<void(QPainter &, const QRectF &)> paint, QWidget *parent)
        : QWidget(parent), m_paint(std::move(paint))
    {
        setFixedSize(size);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        m_paint(painter, QRectF(rect()));
    }

private:
    std::function<void(QPainter &, const QRectF &)> m_paint;
};

// The box is fixed, so its width is worked out here once, from the same label and flags that the
// painting call receives later. A change to the tag's font or padding in one place has to be
// matched in the other, or the text no longer fits.
QWidget *environmentTag(ConnectionEnvironment environment, bool isLocal, QWidget *parent)
{
    QFont tag = QApplication::font();
    tag.setPixelSize(10);
    tag.setWeight(QFont::DemiBold);
    const QString text = environmentLabel(environment, isLocal).toUpper();
    // The text's advance plus 0.4 pixels a character plus 13 pixels of fixed room, cut to whole
    // pixels. A label of ten characters that measures 60 gets 60 + 4 + 13 = 77.
    const int width = int(QFontMetricsF(tag).horizontalAdvance(text) + 0.4 * text.size() + 13);
    return new MarkWidget(QSize(width, 18), [=](QPainter &p, const QRectF &r) { paintEnvironmentTag(p, r, environment, false, isLocal); }, parent);
}

QWidget *statusDot(const QColor &color, QWidget *parent)
{
    return new MarkWidget(QSize(10, 10), [color](QPainter &p, const QRectF &r) { paintStatusDot(p, r.center(), 8, color); }, parent);
}

// Names, notes and error messages come in from saved records and from outside, so the format is
// fixed to plain text: with Qt's automatic detection a value that looks like markup would be
// rendered instead of shown. Wrapping is on by default, and callers that need one line switch it
// off afterwards.
QLabel *text(const QString &value, QWidget *parent, bool secondary = false, const QString &objectName = {})
{
    auto *label = new QLabel(value, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (secondary)
        label->setStyleSheet(secondaryStyle());
    if (!objectName.isEmpty())
        label->setObjectName(objectName);
    return label;
}

QLabel *heading(const QString &value, QWidget *parent)
{
    QLabel *label = text(value, parent);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QLabel *title(const QString &value, QWidget *parent, const QString &objectName)
{
    // One line that never widens the inspector: a long name is cut in the middle, whole in the
    // tooltip.
    auto *label = new ElidedLabel(value, parent);
    label->setElideMode(Qt::ElideMiddle);
    label->setObjectName(objectName);
    // The zero minimum and the Ignored policy work together: the layout disregards the width the
    // full name would ask for and gives the label what the column has, and the label then shortens
    // its text to that.
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::gridLine.current().name()));
    return line;
}

// The Expanding width lets the buttons of one row share the whole width of the pane. A prominent
// button is drawn entirely from its style sheet, which is why it brings its own background for the
// disabled state.
QPushButton *button(const QString &label, QWidget *parent, bool prominent, const QString &objectName)
{
    auto *b = new QPushButton(label, parent);
    b->setObjectName(objectName);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (prominent)
        b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 6px; padding: 5px; font-weight: bold; }"
                                        "QPushButton:disabled { background: %3; }")
                             .arg(brandAccent.current().name(), EditorColors::background.current().name(),
                                  secondaryText.current().name()));
    return b;
}

// Meant for a button just built: it adds the explaining tooltip when the action is unavailable,
// but does not take it away again if called later with true. A change of availability shows when
// refresh() builds a new pane.
void disableUnless(QPushButton *b, bool available)
{
    b->setEnabled(available);
    if (!available)
        b->setToolTip(LibraryViewModel::unavailableReason());
}

// Labels stay on one line in a column as wide as the longest of them, while the values take the
// remaining width and wrap there. An empty list gives an empty box, not a null pointer.
QWidget *rowsGrid(const std::vector<DetailRow> &rows, QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("library.inspectorRows"));
    auto *grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(7);
    int line = 0;
    for (const DetailRow &row : rows) {
        QLabel *label = text(row.label, box, true);
        label->setWordWrap(false);
        label->setAlignment(Qt::AlignRight | Qt::AlignTop);
        QLabel *value = text(row.value, box);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(label, line, 0);
        grid->addWidget(value, line, 1);
        ++line;
    }
    // Only the value column stretches; without this the spare width would be divided between both
    // columns and push the labels away from the left.
    grid->setColumnStretch(1, 1);
    return box;
}

// The badge's lambda copies the profile because callers pass an element of a local list, which is
// gone by the time the row is painted.
QWidget *connectionRow(const ConnectionProfile &profile, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(8);
    layout->addWidget(new BadgeWidget(20, [profile](QPainter &p, const QRectF &r) { paintConnectionBadge(p, r, profile); }, row));
    QLabel *name = text(qText(profile.displayName()), row);
    name->setWordWrap(false);
    layout->addWidget(name, 1);
    return row;
}

// A database linked to a login: a click selects it, a double click opens it, a right click
// shows its menu; the rounded background follows the pointer.
class SiteDatabaseRow : public QWidget {
public:
    // The row knows nothing of the view model: what a click, a double click and a right click do
    // is handed in as functions. These must own what they use, since they run long after the pane
    // was built.
    SiteDatabaseRow(const ConnectionProfile &profile, std::function<void()> select, std::function<void()> open,
                    std::function<void(const QPoint &)> menu, QWidget *parent)
        : QWidget(parent), m_select(std::move(select)), m_open(std::move(open)), m_menu(std::move(menu))
    {
        setObjectName(QStringLiteral("library.siteDatabase"));
        setToolTip(tr("Clic: dettagli · doppio clic: apri"));
        setAttribute(Qt::WA_Hover);
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(6, 4, 6, 4);
        layout->setSpacing(8);
        layout->addWidget(new BadgeWidget(20, [profile](QPainter &p, const QRectF &r) { paintConnectionBadge(p, r, profile); }, this));
        QLabel *name = text(qText(profile.displayName()), this);
        name->setWordWrap(false);
        layout->addWidget(name, 1);
    }

protected:
    void enterEvent(QEnterEvent *) override { m_hovering = true; update(); }
    void leaveEvent(QEvent *) override { m_hovering = false; update(); }
    void paintEvent(QPaintEvent *) override
    {
        // Nothing is drawn unless the pointer is over the row, so the pane's background shows
        // through. Both hover handlers call update(), as the flag alone would not cause a repaint.
        if (!m_hovering)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = brandAccent.current();
        fill.setAlphaF(0.12);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    // Selection happens on the press, not on the release. The base handler is not called, so the
    // event counts as handled and does not travel on to the pane.
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_select();
    }
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_open();
    }
    void contextMenuEvent(QContextMenuEvent *event) override { m_menu(event->globalPos()); }

private:
    std::function<void()> m_select, m_open;
    std::function<void(const QPoint &)> m_menu;
    bool m_hovering = false;
};

// The latency of the last 24 hours: a line through the samples with a latency, a red rule at a
// failed check without one.
class LatencyChart : public QWidget {
public:
    // The samples must not be empty and are expected oldest first, as painting takes the time
    // range from the first and the last one. connectionPane() builds the chart only from two
    // samples upward.
    LatencyChart(std::vector<monitor::HealthSample> samples, QWidget *parent) : QWidget(parent), m_samples(std::move(samples))
    {
        setObjectName(QStringLiteral("library.inspectorChart"));
        setFixedHeight(90);
        setMinimumWidth(120);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The margins leave 28 pixels on the left for the scale's texts and 14 below. With the
        // fixed height of 90 the plot is 70 pixels high, from y = 6 to y = 76.
        const QRectF plot = QRectF(rect()).adjusted(28, 6, -4, -14);
        const double first = monitor::unixSeconds(m_samples.front().date), last = monitor::unixSeconds(m_samples.back().date);
        // Starting at 1 keeps the scale above zero when no sample has a latency or all are 0,
        // since the heights are divided by it.
        double top = 1;
        for (const auto &s : m_samples)
            if (s.latencyMilliseconds)
                top = std::max(top, *s.latencyMilliseconds);
        // Gives 15 percent of headroom over the slowest sample. With a maximum of 100 ms the scale
        // ends at 115, which is the number written on the axis, and that sample is drawn about 61
        // of the 70 pixels up.
        top *= 1.15;
        // At least one second, so samples that share the same time do not lead to a division by
        // zero; they all land on the left edge.
        const double span = std::max(1.0, last - first);
        // Places a sample by its time, not by its index, so a pause between checks shows as a
        // wider gap. The first sample lies on the left edge and, with a span over a second, the
        // last on the right.
        auto x = [&](const monitor::HealthSample &s) { return plot.left() + (monitor::unixSeconds(s.date) - first) / span * plot.width(); };
        QColor grid = EditorColors::gridLine.current();
        painter.setPen(QPen(grid, 1));
        painter.drawLine(plot.bottomLeft(), plot.bottomRight());
        painter.drawLine(plot.topLeft(), plot.bottomLeft());
        painter.setPen(secondaryText.current());
        QFont small = font();
        small.setPointSizeF(small.pointSizeF() * 0.8);
        painter.setFont(small);
        painter.drawText(QRectF(0, plot.top() - 4, 26, 14), Qt::AlignRight, QString::number(qRound(top)));
        painter.drawText(QRectF(0, plot.bottom() - 10, 26, 14), Qt::AlignRight, QStringLiteral("ms"));
        QColor rule = EditorColors::red.current();
        rule.setAlphaF(0.4);
        QPainterPath line;
        // The first sample with a latency only sets the starting point. Without the flag the path
        // would begin with a line from the widget's origin.
        bool started = false;
        for (const auto &s : m_samples) {
            if (s.latencyMilliseconds) {
                const QPointF point(x(s), plot.bottom() - *s.latencyMilliseconds / top * plot.height());
                if (started)
                    line.lineTo(point);
                else
                    line.moveTo(point);
                started = true;
            } else if (s.state == monitor::HealthState::down) {
                painter.setPen(QPen(rule, 1));
                painter.drawLine(QPointF(x(s), plot.top()), QPointF(x(s), plot.bottom()));
            }
        }
        // The line is drawn after the loop, so it lies over the red rules. The empty brush matters
        // because drawPath() would otherwise fill the area the path encloses.
        painter.setPen(QPen(brandAccent.current(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(line);
    }

private:
    std::vector<monitor::HealthSample> m_samples;
};

// The layout has no parent yet. It and the widgets in it are owned once the caller passes it to
// addLayout(), which every caller does after filling it.
QHBoxLayout *row(int spacing = 6)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Puts the divider and heading in unconditionally, so callers check first that there are notes;
// empty notes would leave a heading with nothing under it.
void notesSection(const std::string &notes, QWidget *parent, QVBoxLayout *column)
{
    column->addWidget(divider(parent));
    column->addWidget(heading(QObject::tr("Note"), parent));
    QLabel *body = text(qText(notes), parent, true, QStringLiteral("library.inspectorNotes"));
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(body);
}

} // namespace

LibraryDetailsView::LibraryDetailsView(AppModel &app, LibraryViewModel &model, QWidget *parent)
    : QScrollArea(parent), m_app(app), m_model(model)
{
    setObjectName(QStringLiteral("library.inspector"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent, because setWidget() at the end hands it to the scroll area. That
    // call comes last on purpose: Qt wants the widget's layout in place before the scroll area
    // takes it.
    m_column = new QWidget;
    m_column->setObjectName(QStringLiteral("library.inspectorColumn"));
    m_layout = new QVBoxLayout(m_column);
    m_layout->setContentsMargins(16, 16, 16, 16);
    m_note = new QLabel(m_column);
    // The placeholder can name a server or a selection.
    makePlain(m_note);
    m_note->setObjectName(QStringLiteral("library.inspectorNote"));
    m_note->setWordWrap(true);
    m_note->setAlignment(Qt::AlignCenter);
    // The placeholder: its symbol over its title and description.
    m_noteSymbol = new MarkWidget(QSize(40, 40), [this](QPainter &p, const QRectF &r) {
        QColor color = secondaryText.current();
        color.setAlphaF(0.7);
        paintSymbol(p, r, m_choice.symbol, color);
    }, m_column);
    m_noteSymbol->setObjectName(QStringLiteral("library.inspectorNoteSymbol"));
    // The two stretches centre the placeholder vertically. They stay in the layout for good;
    // refresh() collapses them while a pane is shown.
    m_layout->addStretch();
    m_layout->addWidget(m_noteSymbol, 0, Qt::AlignHCenter);
    m_layout->addWidget(m_note);
    m_layout->addStretch();
    setWidget(m_column);
}

// Rebuilds the column from the current snapshot, section and selection: choose, drop the old pane,
// build the new one, then switch between pane and placeholder. The choice is kept in m_choice
// because the pane functions receive references into it. Those hold only until the next refresh,
// while an old pane lives on until its deferred deletion, so the handlers capture copies.
void LibraryDetailsView::refresh()
{
    std::vector<Uuid> shown;
    for (const ServerItem &item : m_model.serverItems())
        shown.push_back(serverItemID(item));
    m_choice = chooseDetails(m_app.library().snapshot(), m_model.section(), m_model.selection(), shown);
    if (m_pane) {
        // Not deleted now: a button of the old pane may be the one whose click led here. Taken out
        // of the column at once, so nothing finds its widgets any more.
        m_pane->hide();
        m_layout->removeWidget(m_pane);
        m_pane->setParent(nullptr);
        m_pane->deleteLater();
        m_pane = nullptr;
    }
    using K = DetailsChoice::Kind;
    // The placeholder kinds fall to the default and leave m_pane null. From here on a null pane is
    // what makes the symbol and note visible.
    switch (m_choice.kind) {
    case K::connection: m_pane = connectionPane(*m_choice.connection); break;
    case K::server: m_pane = serverPane(m_choice.server); break;
    case K::access: m_pane = accessPane(*m_choice.server, *m_choice.access); break;
    default: break;
    }
    // Leaving the connection pane forgets its samples, so coming back to the same connection reads
    // them again. Raising the generation makes a read that is still running arrive as outdated.
    if (m_choice.kind != K::connection) {
        m_samplesFor.reset();
        m_samples.clear();
        ++m_sampleGeneration;
    }
    m_note->setVisible(!m_pane);
    m_noteSymbol->setVisible(!m_pane);
    m_noteSymbol->update();
    m_note->setText(m_choice.title + QStringLiteral("\n\n") + m_choice.description);
    m_note->setStyleSheet(secondaryStyle());
    // Finds the two stretches by being spacers, whatever their index. With a pane they become
    // fixed at height 0, so the pane starts at the top; without one they expand again around the
    // placeholder.
    for (int i = m_layout->count() - 1; i >= 0; --i)
        if (m_layout->itemAt(i)->spacerItem())
            m_layout->itemAt(i)->spacerItem()->changeSize(0, 0, QSizePolicy::Minimum, m_pane ? QSizePolicy::Fixed : QSizePolicy::Expanding);
    if (m_pane) {
        // The pane's parts stay together at the top; the room below them stays empty.
        static_cast<QVBoxLayout *>(m_pane->layout())->addStretch(1);
        // Index 1 is just after the top stretch and before the hidden symbol and note, which take
        // no room.
        m_layout->insertWidget(1, m_pane);
        m_pane->show();
    }
    // Qt does not notice a changeSize() on a spacer that is already in a layout; without this call
    // the old stretch sizes could stay in force.
    m_layout->invalidate();
}

// Called for each build of the connection pane, but reads the history only when the connection
// differs from the last one. This check also ends the circle that the finished read starts: it
// calls refresh(), which builds the pane and comes back here with the same id.
void LibraryDetailsView::loadSamples(const ConnectionProfile &profile)
{
    if (m_samplesFor == profile.id)
        return;
    m_samplesFor = profile.id;
    m_samples.clear();
    // A read still running for the connection shown before must not bring its chart here.
    const int generation = ++m_sampleGeneration;
    // By now the old samples are cleared and the id is recorded, so a connection without
    // monitoring, or an app without a running engine, simply shows no chart.
    if (!profile.isMonitored || !m_app.monitor().engine())
        return;
    const auto target = monitor::MonitorTarget::connection(profile.id);
    const auto since = monitor::SampleClock::now() - std::chrono::hours(24);
    // The read holds the store itself: the monitor may go before the read has run.
    runTask(this, [history = m_app.monitor().sharedHistory(), target, since] { return history->samples(target, since); },
            [this, generation](std::vector<monitor::HealthSample> samples) {
                if (generation != m_sampleGeneration)
                    return;
                m_samples = std::move(samples);
                // The pane was already built without a chart when the read began, so it is rebuilt
                // only if there is something to draw. Fewer than two samples give no line, and the
                // pane stays as it is.
                if (m_samples.size() >= 2)
                    refresh();
            });
}

QWidget *LibraryDetailsView::connectionPane(const ConnectionProfile &profile)
{
    auto *pane = new QWidget(m_column);
    pane->setObjectName(QStringLiteral("library.inspectorConnection"));
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new BadgeWidget(52, [profile](QPainter &p, const QRectF &r) { paintConnectionBadge(p, r, profile); }, pane));
    column->addWidget(title(shownName(profile.displayName(), 120), pane, QStringLiteral("library.inspectorName")));
    auto *marks = row();
    const auto engine = displayName(profile.engine);
    // Built from pointer and length, so the name does not need a terminating zero.
    marks->addWidget(text(QString::fromUtf8(engine.data(), qsizetype(engine.size())), pane, true));
    marks->addWidget(environmentTag(profile.environment, profile.isOnThisMac(), pane));
    if (profile.isReadOnly) {
        auto *pill = text(tr("Sola lettura"), pane);
        pill->setStyleSheet(QStringLiteral("color: %1; font-weight: bold;").arg(EditorColors::purple.current().name()));
        marks->addWidget(pill);
    }
    marks->addStretch();
    column->addLayout(marks);
    auto *buttons = row();
    QPushButton *connect = button(tr("Connetti"), pane, true, QStringLiteral("library.inspectorConnect"));
    QPushButton *edit = button(tr("Modifica"), pane, false, QStringLiteral("library.inspectorEdit"));
    disableUnless(edit, m_model.sheetAvailable(LibrarySheet::Kind::editConnection));
    // Connecting needs only the id, which the model resolves at the click. The edit handler
    // instead carries the whole profile as it was when the pane was built.
    const Uuid id = profile.id;
    QObject::connect(connect, &QPushButton::clicked, this, [this, id] { m_model.openInOrder({id}); });
    QObject::connect(edit, &QPushButton::clicked, this, [this, profile] {
        m_model.present(LibrarySheet::forConnection(LibrarySheet::Kind::editConnection, profile));
    });
    buttons->addWidget(connect);
    buttons->addWidget(edit);
    column->addLayout(buttons);
    column->addWidget(divider(pane));
    // Looked up once and used twice: for the detail rows and for deciding whether the SFTP box is
    // shown and what it says.
    const auto server = m_app.library().host(profile.sshHostID);
    column->addWidget(rowsGrid(connectionDetailRows(profile, server, Timestamp::now()), pane));

    const SiteAccessBox box = siteAccessBox(profile, server);
    if (box.shown) {
        auto *frame = new QFrame(pane);
        frame->setObjectName(QStringLiteral("library.inspectorSiteAccess"));
        QColor fill = brandAccent.current(), border = brandAccent.current();
        fill.setAlphaF(0.08);
        border.setAlphaF(0.18);
        // The dot in the object name is escaped because a style sheet would read it as the start
        // of a class selector. Selecting by name keeps the border off the labels and buttons
        // inside. HexArgb is needed because the plain name() drops the alpha: 0.08 is written as
        // 14 and 0.18 as 2e in front of the colour.
        frame->setStyleSheet(QStringLiteral("#library\\.inspectorSiteAccess { background: %1; border: 1px solid %2; border-radius: 12px; }")
                                 .arg(fill.name(QColor::HexArgb), border.name(QColor::HexArgb)));
        auto *inner = new QVBoxLayout(frame);
        inner->setContentsMargins(10, 10, 10, 10);
        inner->setSpacing(8);
        auto *first = row();
        first->addWidget(new BadgeWidget(20, [](QPainter &p, const QRectF &r) {
            paintServerBadge(p, r, QStringLiteral("arrow.left.arrow.right.square"), 0.62, brandAccent.current());
        }, frame));
        first->addWidget(heading(tr("Accessi SFTP"), frame), 1);
        if (!box.login.isEmpty()) {
            QLabel *login = text(box.login, frame, true, QStringLiteral("library.inspectorLogin"));
            login->setWordWrap(false);
            login->setFont(QFont(QStringLiteral("monospace")));
            first->addWidget(login);
        }
        inner->addLayout(first);
        QPushButton *siteEdit = button(box.editTitle, frame, false, QStringLiteral("library.inspectorSiteEdit"));
        disableUnless(siteEdit, m_model.sheetAvailable(LibrarySheet::Kind::siteAccess));
        QObject::connect(siteEdit, &QPushButton::clicked, this, [this, profile] {
            m_model.present(LibrarySheet::forConnection(LibrarySheet::Kind::siteAccess, profile));
        });
        QPushButton *open = button(tr("Accedi via SFTP"), frame, false, QStringLiteral("library.inspectorSiteOpen"));
        open->setEnabled(box.openEnabled);
        // The target is fixed when the pane is built and copied into the handler. The box may
        // carry no login, and openEnabled decides whether the button can be pressed at all.
        const auto target = siteTarget(box.serverID, box.access);
        QObject::connect(open, &QPushButton::clicked, this, [this, target] { m_model.openSFTPTargetWindow(target); });
        inner->addWidget(siteEdit);
        inner->addWidget(open);
        column->addWidget(frame);
    }

    const auto &health = m_app.monitor().health();
    const auto found = health.find(monitor::MonitorTarget::connection(profile.id));
    // A connection the monitor has no result for yet gives an empty sample, and monitoringHeader()
    // then decides from the profile alone what to show.
    const auto sample = found == health.end() ? std::nullopt : std::optional<monitor::HealthSample>(found->second);
    const MonitoringHeader header = monitoringHeader(profile, sample);
    // Has to run before m_samples is looked at below: on a change of connection it clears the
    // list, and without that the previous connection's latency would be drawn here.
    loadSamples(profile);
    if (header.shown) {
        column->addWidget(divider(pane));
        auto *top = row();
        QLabel *monitoring = heading(tr("Monitoraggio"), pane);
        monitoring->setObjectName(QStringLiteral("library.inspectorMonitoring"));
        top->addWidget(monitoring, 1);
        if (header.state) {
            top->addWidget(statusDot(healthStateColor(*header.state), pane));
            top->addWidget(text(header.stateTitle, pane, true, QStringLiteral("library.inspectorState")));
        }
        column->addLayout(top);
        if (!header.message.isEmpty())
            column->addWidget(text(header.message, pane, true, QStringLiteral("library.inspectorMessage")));
        if (m_samples.size() >= 2) {
            column->addWidget(new LatencyChart(m_samples, pane));
            column->addWidget(text(tr("Latenza nelle ultime 24 ore"), pane, true));
        }
    }
    if (!profile.notes.empty())
        notesSection(profile.notes, pane, column);
    return pane;
}

// An empty server stands for this computer. It then gets the laptop symbol, its own id for the
// status and a local open action, and it has no environment tag, edit button, SFTP logins or
// notes.
QWidget *LibraryDetailsView::serverPane(const std::optional<SSHHostProfile> &server)
{
    auto *pane = new QWidget(m_column);
    pane->setObjectName(QStringLiteral("library.inspectorServer"));
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    const QString symbol = server ? QStringLiteral("server.rack") : QStringLiteral("laptopcomputer");
    column->addWidget(new BadgeWidget(52, [symbol](QPainter &p, const QRectF &r) { paintServerBadge(p, r, symbol, 0.42, serverTint.current()); }, pane));
    column->addWidget(title(server ? shownName(server->displayName(), 120) : tr("Questo computer"), pane, QStringLiteral("library.inspectorName")));
    const Uuid id = server ? server->id : thisMacID();
    const ServerStatus status = m_model.serverStatus(id);
    auto *statusRow = row();
    statusRow->addWidget(statusDot(statusToneColor(status.tone), pane));
    statusRow->addWidget(text(status.text, pane, true, QStringLiteral("library.inspectorStatus")));
    if (server)
        statusRow->addWidget(environmentTag(server->environment, false, pane));
    statusRow->addStretch();
    column->addLayout(statusRow);
    if (!status.error.isEmpty()) {
        // The reason of the failed connect, in the user's words of ssh.
        QLabel *error = text(status.error, pane, false, QStringLiteral("library.inspectorError"));
        error->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(error);
    }
    auto *buttons = row();
    QPushButton *open = button(tr("Apri server"), pane, true, QStringLiteral("library.inspectorOpenServer"));
    // Captures the optional itself, so the choice between a server and this computer is made at
    // the click from the pane's own copy.
    QObject::connect(open, &QPushButton::clicked, this, [this, server] {
        if (server)
            m_model.openServer(server->id);
        else
            m_model.openThisMac();
    });
    buttons->addWidget(open);
    if (server) {
        QPushButton *edit = button(tr("Modifica"), pane, false, QStringLiteral("library.inspectorEdit"));
        disableUnless(edit, m_model.sheetAvailable(LibrarySheet::Kind::editHost));
        QObject::connect(edit, &QPushButton::clicked, this, [this, server] { m_model.editServer(*server); });
        buttons->addWidget(edit);
    }
    column->addLayout(buttons);
    column->addWidget(divider(pane));
    column->addWidget(rowsGrid(serverDetailRows(server, LibraryViewModel::localHostName()), pane));
    column->addWidget(divider(pane));
    column->addWidget(heading(tr("Database"), pane));
    // A list local to this call; connectionRow() copies what it needs. These rows only show the
    // databases, whereas those of accessPane() can also be clicked.
    const auto databases = databasesOn(m_app.library().connections(), server);
    if (databases.empty())
        column->addWidget(text(tr("Nessun database su questo server."), pane, true));
    for (const ConnectionProfile &profile : databases)
        column->addWidget(connectionRow(profile, pane));
    QPushButton *newDatabase = new QPushButton(server ? tr("Nuovo database su questo server") : tr("Nuovo database locale"), pane);
    newDatabase->setObjectName(QStringLiteral("library.inspectorNewDatabase"));
    newDatabase->setFlat(true);
    newDatabase->setStyleSheet(QStringLiteral("QPushButton { color: %1; text-align: left; border: none; }").arg(brandAccent.current().name()));
    disableUnless(newDatabase, m_model.sheetAvailable(LibrarySheet::Kind::newConnection));
    // The new profile is made inside the handler, so each click starts from a fresh record. It is
    // tied to the server's id, or to none for this computer.
    QObject::connect(newDatabase, &QPushButton::clicked, this, [this, server] {
        m_model.present(LibrarySheet::forConnection(LibrarySheet::Kind::newConnection,
                                                    newDatabaseProfile(server ? std::optional<Uuid>(server->id) : std::nullopt)));
    });
    column->addWidget(newDatabase, 0, Qt::AlignLeft);
    if (server) {
        column->addWidget(divider(pane));
        column->addWidget(heading(tr("Accessi SFTP"), pane));
        const auto targets = sftpTargets(*server);
        if (targets.empty())
            column->addWidget(text(tr("Nessun accesso SFTP: i file si aprono con l'utente SSH."), pane, true));
        for (const SFTPTarget &target : targets) {
            // In a button's text an ampersand marks a shortcut letter and vanishes. Names and
            // users are free text, so they pass through mnemonicSafe() first.
            auto *entry = new QPushButton(mnemonicSafe(qText(target.access.displayName()) + QStringLiteral("  ") + qText(target.access.username)), pane);
            entry->setObjectName(QStringLiteral("library.inspectorAccessRow"));
            entry->setFlat(true);
            entry->setStyleSheet(QStringLiteral("QPushButton { text-align: left; border: none; }"));
            entry->setToolTip(tr("Apri i file come ") + qText(target.access.username));
            // Stores the server itself instead of the optional, which is known to be filled inside
            // this block, and copies the login because the loop variable does not outlast its
            // round.
            QObject::connect(entry, &QPushButton::clicked, this, [this, server = *server, access = target.access] {
                m_model.openSFTPTarget(server, access);
            });
            column->addWidget(entry);
        }
        QPushButton *add = new QPushButton(tr("Aggiungi accesso SFTP"), pane);
        add->setObjectName(QStringLiteral("library.inspectorAddAccess"));
        add->setFlat(true);
        add->setStyleSheet(QStringLiteral("QPushButton { color: %1; text-align: left; border: none; }").arg(brandAccent.current().name()));
        disableUnless(add, m_model.sheetAvailable(LibrarySheet::Kind::editAccess));
        QObject::connect(add, &QPushButton::clicked, this, [this, server = *server] { m_model.addSFTPAccess(server); });
        column->addWidget(add, 0, Qt::AlignLeft);
        if (!server->notes.empty())
            notesSection(server->notes, pane, column);
    }
    return pane;
}

// Both arguments refer into m_choice, which the next refresh() replaces, so the handlers below
// keep copies of the server and the login.
QWidget *LibraryDetailsView::accessPane(const SSHHostProfile &server, const SSHFileAccess &access)
{
    auto *pane = new QWidget(m_column);
    pane->setObjectName(QStringLiteral("library.inspectorAccess"));
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new BadgeWidget(52, [](QPainter &p, const QRectF &r) {
        paintServerBadge(p, r, QStringLiteral("arrow.left.arrow.right.square"), 0.62, brandAccent.current());
    }, pane));
    column->addWidget(title(accessTileText(access).title, pane, QStringLiteral("library.inspectorName")));
    auto *place = row();
    QLabel *subtitle = text(accessSubtitle(server), pane, true);
    subtitle->setWordWrap(false);
    place->addWidget(subtitle);
    place->addWidget(environmentTag(server.environment, false, pane));
    place->addStretch();
    column->addLayout(place);
    auto *buttons = row();
    QPushButton *open = button(tr("Apri"), pane, true, QStringLiteral("library.inspectorOpenAccess"));
    QObject::connect(open, &QPushButton::clicked, this, [this, server, access] { m_model.openSFTPTarget(server, access); });
    QPushButton *edit = button(tr("Modifica"), pane, false, QStringLiteral("library.inspectorEdit"));
    disableUnless(edit, m_model.sheetAvailable(LibrarySheet::Kind::editAccess));
    QObject::connect(edit, &QPushButton::clicked, this, [this, server, access] { m_model.present(LibrarySheet::editingAccess(server.id, access)); });
    buttons->addWidget(open);
    buttons->addWidget(edit);
    column->addLayout(buttons);
    column->addWidget(divider(pane));
    // The local folder is read from the settings under a key built from the login's id, so each
    // login remembers its own. It is looked up at every build of the pane.
    column->addWidget(rowsGrid(accessDetailRows(server, access, m_app.settings().text("files." + access.id.text() + ".localDefault")), pane));
    column->addWidget(divider(pane));
    column->addWidget(heading(tr("Database del sito"), pane));
    const auto databases = siteDatabases(m_app.library().connections(), server, access);
    if (databases.empty())
        column->addWidget(text(tr("Nessun database collegato a questo accesso."), pane, true));
    for (const ConnectionProfile &profile : databases) {
        const Uuid id = profile.id;
        // Each function captures only the id, as the profile belongs to a list that ends with this
        // call. A click makes this database the whole selection. For the menu the view just emits
        // a signal with the id and the global position, leaving it to the receiver to show one.
        column->addWidget(new SiteDatabaseRow(
            profile, [this, id] { m_model.setSelection({id}); }, [this, id] { m_model.openInOrder({id}); },
            [this, id](const QPoint &at) { emit connectionMenuRequested({id}, at); }, pane));
    }
    return pane;
}

} // namespace pelmar::app
