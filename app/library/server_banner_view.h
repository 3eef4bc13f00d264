// ServerBannerView: the 128-point strip above the databases of a server or of this computer: its
// icon, place text and environment tag, "Modifica" and "Apri server", and three feature tiles.
// It shows a ServerBannerContent and hands every click on as a signal.
#pragma once

#include <QAbstractButton>
#include <QWidget>

#include "app/library/server_banner.h"

class QPushButton;

namespace pelmar::app {

// One feature tile: the symbol and title on an accent gradient, the corner arrow while hovered.
class FeatureTileButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit FeatureTileButton(QWidget *parent = nullptr);
    void setTile(const BannerTile &tile);
    const BannerTile &tile() const { return m_tile; }
    bool hovering() const { return m_hovering; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    BannerTile m_tile;
    bool m_hovering = false;
};

class ServerBannerView : public QWidget {
    Q_OBJECT
public:
    explicit ServerBannerView(QWidget *parent = nullptr);
    // The open button's colours, in the appearance now in use.
    void applyAppearanceColors();
    void setContent(ServerBannerContent content);
    const ServerBannerContent &content() const { return m_content; }
    FeatureTileButton *tileButton(int index) const { return m_tiles[index]; }
    // "Modifica" is off, saying why, while the server editor is not in the build.
    void setEditAvailable(bool available, const QString &reason);

signals:
    void tileClicked(const pelmar::app::BannerTile &tile, const QPoint &globalPosition);
    void openServerClicked();
    void editClicked();
    void backgroundClicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void placeChildren();

    ServerBannerContent m_content;
    QPushButton *m_edit = nullptr;
    QPushButton *m_open = nullptr;
    FeatureTileButton *m_tiles[3] = {};
};

} // namespace pelmar::app
