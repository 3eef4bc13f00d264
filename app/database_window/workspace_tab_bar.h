// WorkspaceTabBar: the SQL window's strip of tabs. A pinned tab is drawn as its symbol alone in
// a 38 by 30 frame, without title or close button; an ordinary tab shows its symbol, its title
// (in italics while it is a preview), an orange dot while it holds unapplied edits, and a close
// button seen only on the selected tab and under the pointer.
#pragma once

#include <QIcon>
#include <QTabBar>
#include <map>

namespace pelmar::app {

struct TabLook {
    QString symbol;
    bool pinned = false;
    bool preview = false;
    bool pending = false;
    bool split = false;
    bool operator==(const TabLook &) const = default;
};

class WorkspaceTabBar : public QTabBar {
    Q_OBJECT
public:
    explicit WorkspaceTabBar(QWidget *parent = nullptr);

    void setLook(int index, const TabLook &look);
    TabLook look(int index) const;
    // The close button of an ordinary tab; none for a pinned one.
    QWidget *closeButton(int index) const { return tabButton(index, QTabBar::RightSide); }
    // The font the tab's title is drawn in.
    QFont titleFont(int index) const;
    int hoveredIndex() const { return m_hovered; }

    static QIcon symbolIcon(const QString &symbol, const QColor &color);

protected:
    QSize tabSizeHint(int index) const override;
    QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void tabInserted(int index) override;
    void tabRemoved(int index) override;

private:
    void paintTab(QPainter &painter, int index);
    void updateCloseButtons();
    QIcon iconFor(const TabLook &look, bool strong) const;

    int m_hovered = -1;
    mutable std::map<QString, QIcon> m_icons; // by symbol and colour
};

} // namespace pelmar::app
