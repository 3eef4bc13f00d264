// JSONReplyStream: a JSON reply whose rows sit in arrays at a known place of the document, read
// piece by piece as the body arrives. The document is kept whole except that each rows array
// keeps at most one row past the cap, so memory holds the rows kept and one value in flight; the
// reader says when one row past the cap has arrived so that the request can end there. A reply
// that is cut, is not JSON, nests deeper than its bound, keeps more than its bound (1 GiB unless
// told) or holds more entries than its bound in an array on the way to the rows is an error.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/session/session_error.h"

namespace pelmar {

class JSONReplyStream {
public:
    static constexpr std::size_t largestReply = std::size_t(1) << 30;
    // The most elements an array on the way to the rows (the statements' entries of a reply) may
    // hold: each is kept, and each with columns becomes a row set of its own, so that a reply of
    // endless empty entries would otherwise grow unbounded by anything but the reply's bytes. No
    // request of ours sends more statements than this in one go.
    static constexpr std::size_t mostEntries = 10'000;

    // `rowsPath`: the member names from the top down to a rows array, "" standing for any element
    // of an array. `stopAtCap`: the read ends once a rows array passes the cap; otherwise the rows
    // past it are read and dropped, so that what follows them is kept. `engine` names the server
    // in the error texts. `largest`: the most the document kept, or one value in flight, may hold.
    JSONReplyStream(std::string engine, std::vector<std::string> rowsPath, std::optional<std::size_t> maxRows,
                    bool stopAtCap, std::size_t largest = largestReply);

    // Takes each row as its JSON text, in order, instead of the document keeping it; false ends
    // the read there (the document is then closed as at the cap).
    using RowHandler = std::function<bool(std::string_view row)>;
    void setRowHandler(RowHandler handler) { m_rowHandler = std::move(handler); }
    // What a reader of the reply as it comes learns besides the rows: each frame on the way to
    // the rows (and each rows array) as it opens and closes, by its depth from the top (0), and
    // each member of an object on the way that is not itself on it, whole, as its JSON text.
    // False from any of them ends the read there, as the row handler's does.
    class Watcher {
    public:
        virtual ~Watcher() = default;
        virtual bool opened(std::size_t level) = 0;
        virtual bool member(std::size_t level, std::string_view key, std::string_view value) = 0;
        virtual bool closed(std::size_t level) = 0;
    };
    // The watcher outlives the read.
    void setWatcher(Watcher *watcher) { m_watcher = watcher; }

    // The next piece of the body. False once the reader needs no more: the cap is passed, the
    // row handler said so, or the reply has failed.
    bool feed(std::string_view piece);
    // The document once the body has ended or feed() answered false. After a read that ended at
    // the cap, the document is closed where the read stopped: what came before the rows is kept.
    SessionResult<Json> finish();
    // Whether the read ended at the cap, before the end of the reply.
    bool endedAtCap() const { return m_endedAtCap; }

private:
    enum class Expect { first, next, colon, value, commaOrEnd };
    enum class Step { advanced, needMore, failed };
    struct Frame {
        bool object = false;
        bool onPath = false;
        bool rows = false;
        std::size_t level = 0;
        Expect expect = Expect::first;
        std::string key;
        // The rows of a rows array, the elements of another array on the way.
        std::size_t seen = 0;
    };

    void run();
    Step step();
    Step value(std::size_t at);
    void valueDone();
    Step fail(std::string text);
    Step notJSON();
    Step tooManyEntries();
    void compact();

    std::string m_engine;
    std::vector<std::string> m_path;
    std::optional<std::size_t> m_cap;
    bool m_stopAtCap;
    std::size_t m_largest;
    std::string m_buffer;
    std::size_t m_at = 0;
    // A value that did not complete at this buffer size is tried again once the buffer has grown
    // enough, so that one large value costs linear time.
    std::size_t m_retryAt = 0;
    // The document as kept: every byte outside the rows arrays, and the rows within the cap.
    std::string m_kept;
    std::vector<Frame> m_stack;
    bool m_rootDone = false;
    bool m_endedAtCap = false;
    RowHandler m_rowHandler;
    Watcher *m_watcher = nullptr;
    std::optional<SessionError> m_failure;
};

} // namespace pelmar
