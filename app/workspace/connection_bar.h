// ConnectionBar: the capsule widget of an SQL window's connection bar. It draws what its model
// derives, at the widest level of detail whose items fit the width it is given, and forwards
// clicks and menu choices to the model.
#pragma once

#include <QWidget>

#include "app/workspace/connection_bar_model.h"

namespace pelmar::app {

class ConnectionBar : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionBar(ConnectionBarModel &model, QWidget *parent = nullptr);

    ConnectionBarModel &model() const { return m_model; }
    ConnectionBarModel::Detail shownDetail() const { return m_detail; }
    // The natural width of one item in this widget's fonts.
    double measure(const ConnectionBarModel::Item &item) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuild();
    // True while one of the bar's menus is open, or its button still runs the click that opened
    // it: a rebuild then would take the button, and the menu with it, away under the user. The
    // menu's closing brings the rebuild held back meanwhile.
    bool menuInUse() const;
    bool menuOpen() const;
    bool menuButtonDown() const;
    // The rebuild held back while a menu was in use, once none is.
    void rebuildIfHeldBack();
    // Rebuilds only when what is shown changed; a new latency alone updates its label, so an
    // open menu stays open through a ping.
    void modelChanged();
    QString signature(const std::vector<ConnectionBarModel::Item> &row) const;
    void showReconnectProblem();
    QWidget *makeItem(const ConnectionBarModel::Item &item);
    QFont calloutFont() const;

    ConnectionBarModel &m_model;
    ConnectionBarModel::Detail m_detail = ConnectionBarModel::Detail::all;
    bool m_problemShown = false;
    bool m_rebuildHeldBack = false;
    QString m_signature;
};

} // namespace pelmar::app
