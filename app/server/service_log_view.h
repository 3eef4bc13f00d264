// ServiceLogView: the log half of the services pane: "Log di <servizio>", the line filter,
// "Segui" and "Copia" above a read-only monospaced text. New text is appended at the end and the
// limit's cut taken off the front, so a streaming log never rewrites the whole document; with a
// filter the shown lines are rebuilt at most once per frame. A view scrolled to its end stays
// there as text arrives; one scrolled up keeps its place.
#pragma once

#include <QWidget>
#include <memory>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace pelmar {
struct DatabaseService;
}

namespace pelmar::app {

class HostModel;
class ServiceLogModel;

class ServiceLogView : public QWidget {
    Q_OBJECT
public:
    ServiceLogView(HostModel &host, const DatabaseService &service, QWidget *parent = nullptr);
    ~ServiceLogView() override;

    ServiceLogModel &model() { return *m_model; }
    QPlainTextEdit *textView() const { return m_text; }
    // Within 40 points of the end.
    bool isAtEnd() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void appendShown(const QString &added);
    void dropShown(qsizetype count);
    void rebuildShown();
    // With a filter: the matching lines of `added` after the shown ones; `whole` also takes a last
    // line without its line break.
    void appendMatches(const QString &added, bool whole);
    void scrollToEnd();
    void applyColors();

    std::unique_ptr<ServiceLogModel> m_model;
    QLineEdit *m_filter = nullptr;
    QCheckBox *m_follow = nullptr;
    QPushButton *m_copy = nullptr;
    QPlainTextEdit *m_text = nullptr;
    QTimer *m_rebuild = nullptr;
    // With a filter: the text after the last line break, not yet matched.
    QString m_partialLine;
};

} // namespace pelmar::app
