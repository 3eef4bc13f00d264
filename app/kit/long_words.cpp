// Text views that never hang on a long word.
#include "app/kit/long_words.h"

#include <QPlainTextEdit>
#include <QStringView>
#include <QTextBlock>
#include <QTextDocument>

namespace pelmar::app {

bool holdsLongWord(QStringView text)
{
    long long run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > longWordLength)
            return true;
    }
    return false;
}

namespace {

// Looks at the blocks a change touched; the document emits this before the views lay it out, so
// the switch comes before the costly layout.
void watch(QPlainTextEdit *view, QTextDocument *document)
{
    QObject::connect(document, &QTextDocument::contentsChange, view, [view, document](int position, int, int added) {
        if (view->document() != document || view->wordWrapMode() == QTextOption::WrapAnywhere)
            return;
        for (QTextBlock block = document->findBlock(position); block.isValid() && block.position() <= position + added;
             block = block.next()) {
            if (block.length() > longWordLength && holdsLongWord(block.text())) {
                view->setWordWrapMode(QTextOption::WrapAnywhere);
                return;
            }
        }
    });
}

} // namespace

void wrapLongWordsAnywhere(QPlainTextEdit *view)
{
    watch(view, view->document());
    if (holdsLongWord(view->toPlainText()))
        view->setWordWrapMode(QTextOption::WrapAnywhere);
}

} // namespace pelmar::app
