// The height of a fixed-width sheet from its layout's height for its width.
#include "app/kit/sheet_height.h"

#include <QLayout>
#include <QWidget>
#include <algorithm>

namespace pelmar::app {

void fitSheetHeight(QWidget &sheet, bool shrink)
{
    QLayout *layout = sheet.layout();
    if (!layout)
        return;
    layout->activate();
    const int needed = layout->hasHeightForWidth() ? layout->totalHeightForWidth(sheet.width())
                                                   : layout->totalSizeHint().height();
    const int height = std::max(needed, sheet.minimumHeight());
    if (height > sheet.height() || (shrink && height < sheet.height()))
        sheet.resize(sheet.width(), height);
}

} // namespace pelmar::app
