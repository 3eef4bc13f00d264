// The library window: the first window of the program. Its sidebar and content come with the
// library screens; for now it is the titled frame they will fill.
#pragma once

#include <QMainWindow>

namespace pelmar::app {

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
};

} // namespace pelmar::app
