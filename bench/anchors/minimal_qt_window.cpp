// The anchor of the desktop program's cold start: the least a Qt program does to show a window
// with a list of as many items as the library has connections (the first argument, 1,000 when
// absent). It ends itself once its window is first exposed and painted, marking that moment on its
// output, as the program does under PELMAR_EXIT_WHEN_SHOWN.
#include <QApplication>
#include <QListWidget>
#include <QWindow>
#include <cstdlib>

#include "app/shell/shown_mark.h"

namespace {

class ExitWhenExposed : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && qobject_cast<QWindow *>(watched) &&
            static_cast<QWindow *>(watched)->isExposed())
            QMetaObject::invokeMethod(qApp, [] { pelmar::app::markShownAndExit(); }, Qt::QueuedConnection);
        return false;
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    const int items = argc > 1 ? std::atoi(argv[1]) : 1000;
    ExitWhenExposed exitWhenExposed;
    application.installEventFilter(&exitWhenExposed);
    QListWidget list;
    for (int i = 0; i < items; ++i)
        list.addItem(QStringLiteral("Database %1").arg(i));
    list.resize(1080, 720);
    list.show();
    return QApplication::exec();
}
