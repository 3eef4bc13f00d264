// The parts of a connection's row in the library's strips and sheets: its badge at 26 points, the
// rounded card the row sits on, and the name over the address, both plain text.
#pragma once

#include <QFrame>
#include <functional>

#include "core/library/connection_profile.h"

class QLayout;
class QVBoxLayout;

namespace pelmar::app {

class ConnectionBadgeView : public QWidget {
public:
    ConnectionBadgeView(ConnectionProfile profile, QWidget *parent);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    ConnectionProfile m_profile;
};

// A row on a rounded card of corner radius 12; a double click runs `onDoubleClick` when given.
class ConnectionCardRow : public QFrame {
public:
    explicit ConnectionCardRow(QWidget *parent, std::function<void()> onDoubleClick = {});

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    std::function<void()> m_double;
};

// Takes every row out of `rows` at once; each goes later, since a row may be removed from its
// own button.
void clearRows(QLayout *rows);

// The display name at medium weight over the address text, smaller and secondary, one line each.
// `addressName`: the address label's object name.
QVBoxLayout *connectionTexts(const ConnectionProfile &profile, QWidget *parent, const QString &addressName = {});

} // namespace pelmar::app
