// TabKeys: keys that belong to the tab holding the focus. Typed anywhere inside the owner they run
// the owner's action, even while the window's menus give the same key to the selected tab: the
// owner claims the key before any shortcut is looked up (two live shortcuts of one key would make
// Qt fire neither), and before the focused widget could take it as typed text.
#pragma once

#include <QKeySequence>
#include <QObject>
#include <functional>
#include <vector>

class QWidget;

namespace pelmar::app {

class TabKeys : public QObject {
public:
    // Lives as long as `owner`.
    explicit TabKeys(QWidget &owner);
    // `run` may close the owner.
    void add(const QKeySequence &keys, std::function<void()> run);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_owner;
    std::vector<std::pair<QKeySequence, std::function<void()>>> m_keys;
};

} // namespace pelmar::app
