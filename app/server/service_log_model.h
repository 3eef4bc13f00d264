// ServiceLogModel: the log of one database service, read by running the service's log command
// through the window's executor (the last 300 lines, then, when following, every new one) on a
// reader thread of its own. The text is bounded: past 400,000 characters it keeps its last
// 300,000. A filter shows only the lines that contain it. Stopping (another load, the pane or the
// window closing) ends the command on the machine too: the command runs beside a watcher of its
// standard input that ends the command's whole session when that input closes.
#pragma once

#include <QObject>
#include <QString>
#include <QStringDecoder>
#include <memory>

#include "host/services/service_manager.h"

namespace pelmar::app {

class HostModel;

class ServiceLogModel : public QObject {
    Q_OBJECT
public:
    static constexpr int lines = 300;
    static constexpr qsizetype highWater = 400000;
    static constexpr qsizetype lowWater = 300000;

    ServiceLogModel(HostModel &host, DatabaseService service, QObject *parent = nullptr);
    ~ServiceLogModel() override;

    const DatabaseService &service() const { return m_service; }
    QString title() const;
    const QString &text() const { return m_text; }
    bool follow() const { return m_follow; }
    // Reads again from the start, following or not.
    void setFollow(bool follow);
    const QString &search() const { return m_search; }
    void setSearch(const QString &search);
    // The search with spaces and tabs trimmed; empty: no filter.
    QString filter() const;
    // The lines of the text that contain the filter (any case), in order; the whole text without
    // a filter.
    QString filteredText() const;
    static QString filtered(const QString &text, const QString &filter);

    // (Re)starts reading from an empty text.
    void load();
    // Ends the reading and the command; nothing more arrives.
    void stop();
    bool isReading() const { return bool(m_feed); }

    // The script run for the service: its log command beside the watcher of standard input.
    static std::string watchedScript(const std::string &command);

signals:
    // The text was emptied (a new load).
    void cleared();
    // Text added at the end: the first `dropped` characters of the text before it went (the
    // limit), then `added` (what is left of the new text) came at the end.
    void appended(qsizetype dropped, const QString &added);
    void searchChanged();
    // The reading ended (the command finished or failed).
    void finished();

private:
    struct Feed;
    void drain(Feed *from);
    void append(const QString &added);

    HostModel &m_host;
    DatabaseService m_service;
    QString m_text;
    bool m_follow = true;
    QString m_search;
    std::shared_ptr<Feed> m_feed;
    QStringDecoder m_decoder{QStringDecoder::Utf8};
};

} // namespace pelmar::app
