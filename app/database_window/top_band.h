// The band over the SQL window's top edge: TopBand places the connection bar and the toolbar
// band in one row aligned with the detail column (TopBandLayout), ToolbarBand is the capsule of
// the workspace's actions read from ToolbarBandModel, and BandButton draws each of its buttons:
// symbol, title and shortcut hint (fewer of them on a narrow band), a capsule under the pointer
// and while pressed, dimmed when disabled; its tooltip stays inside the window and its accessible
// name is its item's title whatever it shows.
#pragma once

#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <vector>

#include "app/database_window/toolbar_band_model.h"

namespace pelmar::app {

class BandButton : public QToolButton {
    Q_OBJECT
public:
    explicit BandButton(QWidget *parent = nullptr);

    void setShortcutHint(const QString &hint);
    const QString &shortcutHint() const { return m_shortcut; }
    // Symbol alone.
    void setIconOnly(bool iconOnly);
    bool isIconOnly() const { return m_iconOnly; }
    // The capsule's fill: 0.16 of the text colour while pressed, 0.08 under the pointer, else none.
    double capsuleOpacity() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    bool event(QEvent *event) override;

    static constexpr int height = 30;
    static constexpr int padding = 9;
    static constexpr int gap = 5;
    static constexpr int iconSize = 16;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QFont captionFont() const;
    bool showsTitle() const { return !m_iconOnly && !text().isEmpty(); }

    QString m_shortcut;
    bool m_iconOnly = false;
    bool m_hovering = false;
};

class ToolbarBand : public QWidget {
    Q_OBJECT
public:
    ToolbarBand(SQLWorkspaceModel &workspace, ToolbarBandModel::Screen screen, QWidget *parent = nullptr);

    void setForm(TopBandLayout::Form form);
    TopBandLayout::Form form() const { return m_form; }
    BandButton *button(BandItem::Action action) const;
    // What a click on the item does (the menu commands of the window run the same).
    void run(BandItem::Action action) const { m_model.run(action, m_screen); }
    // Rereads every item from the workspace (titles, tooltips, enabling, menus).
    void refresh();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void fillMenu(BandItem::Action action);
    void paintSymbols();

    ToolbarBandModel m_model;
    ToolbarBandModel::Screen m_screen;
    std::vector<std::pair<BandItem::Action, BandButton *>> m_buttons;
    TopBandLayout::Form m_form = TopBandLayout::Form::whole;
};

class TopBand : public QWidget {
    Q_OBJECT
public:
    TopBand(WorkspaceGeometry &geometry, QWidget *parent = nullptr);

    // The band's left part (the connection bar) and right part (the toolbar band); not owned
    // beyond Qt's parenting.
    void setBar(QWidget *bar);
    void setActions(QWidget *actions);
    QWidget *bar() const { return m_bar; }
    // The band's frame in this widget's coordinates.
    QRect bandRect() const;
    void place();

    static constexpr int reservedHeight = 8 + TopBandLayout::height;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    // The parts' natural widths follow what they show: placed again when their layout changes.
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;

private:
    WorkspaceGeometry &m_geometry;
    QPointer<QWidget> m_bar;
    QPointer<QWidget> m_actions;
};

} // namespace pelmar::app
