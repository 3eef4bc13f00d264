// Sheets of a fixed width whose rows come and go: the height their content needs at that width,
// so that wrapped texts are never squeezed under their neighbours.
#pragma once

class QWidget;

namespace pelmar::app {

// Resizes `sheet` (which has a layout) to the height its content needs at its width; with
// `shrink` false it only ever grows.
void fitSheetHeight(QWidget &sheet, bool shrink = true);

} // namespace pelmar::app
