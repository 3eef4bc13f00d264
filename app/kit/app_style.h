// The program's style: Fusion, with the few standard icons that Fusion would look up in the
// desktop's icon theme answered without the search when the desktop names no theme, a window's
// top tool bar drawn as Fusion draws it, with fills in place of its lines, and scroll bars drawn
// by Fusion in tiles.
#pragma once

#include <QProxyStyle>

namespace pelmar::app {

class AppStyle : public QProxyStyle {
public:
    AppStyle();

    QIcon standardIcon(StandardPixmap standardIcon, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;

    // The length of the tiles a scroll bar's groove and slider are drawn in, along the bar: under
    // the length from which Qt's raster engine hands a fill or a line to its painting threads.
    static constexpr int scrollBarTile = 88;
    // How far past a bar's far side its tiles reach: Fusion draws the slider's outline out of the bar.
    static constexpr int scrollBarSideRoom = 2;

private:
    // Fusion's scroll bar drawn tile by tile; false (nothing drawn) where the painter's state
    // cannot take tiles to the pixel.
    bool drawScrollBarInTiles(const QStyleOptionComplex *option, QPainter *painter, const QWidget *widget) const;
};

} // namespace pelmar::app
