// The order of a file pane and the key table of its commands: natural, case-insensitive names
// with folders first in both directions, absent values, hidden entries, and keys by position.
#include <QKeyEvent>

#include <gtest/gtest.h>

#include "app/files/file_command.h"
#include "app/files/file_order.h"

namespace pelmar::app {
namespace {

// Builds listings in memory and checks how they are arranged, then checks how a key, its modifiers
// and the pane's side become a command. No disk or window is involved: entry() makes the items,
// FileOrder arranges a listing of them, and namesOf() reduces the result to names that can be
// compared and printed. By default entries share one size and date, so a test sets only the value
// it sorts by. The key tests cover the table first and then real Qt events, which have to end at
// the same commands.
FileItem entry(std::string name, bool folder = false, std::optional<std::int64_t> size = 1,
               std::optional<int> modifiedSeconds = 0)
{
    FileItem item;
    // The path needs the name, so it is built before the next line moves the name away.
    item.path = "/srv/" + name;
    item.name = std::move(name);
    item.isDirectory = folder;
    item.size = size;
    // Without a value the item's date stays absent, which is not the same as second 0.
    if (modifiedSeconds)
        item.modified = SFTPTime(std::chrono::seconds(*modifiedSeconds));
    return item;
}

std::vector<std::string> namesOf(const std::vector<FileItem> &items)
{
    std::vector<std::string> names;
    for (const auto &item : items)
        names.push_back(item.name);
    return names;
}

TEST(FilePaneOrderTest, NaturalNamesFoldersFirstAndAbsentValues)
{
    // Given out of order, with a folder whose name would come last among the files, so that
    // neither the input order nor the name alone gives the expected result.
    const auto listing = FileListing::from({entry("b"), entry("A"), entry("a10"), entry("z", true), entry("a9")});
    struct Case {
        FileOrder order;
        std::vector<std::string> names;
    };
    // Case is ignored and digits compare as numbers: "a9" comes before "a10" because 9 is less
    // than 10, where comparing characters would put "a10" first. The descending order turns the
    // files around but leaves the folder "z" on top. The three values are the key, whether it
    // ascends, and whether hidden entries are shown.
    const Case cases[] = {
        {{FileSortKey::name, true, false}, {"z", "A", "a9", "a10", "b"}},
        {{FileSortKey::name, false, false}, {"z", "b", "a10", "a9", "A"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(namesOf(c.order.arranged(listing)), c.names);

    // Equal sizes fall back to the name; an absent size sorts before 0, an absent date first.
    const auto sized = FileListing::from({entry("b", false, 5), entry("a", false, 5), entry("none", false, std::nullopt),
                                          entry("zero", false, 0)});
    // "b" is listed before "a" with the same size 5, so only the fallback to the name can put "a"
    // first.
    EXPECT_EQ(namesOf(FileOrder{FileSortKey::size, true, false}.arranged(sized)),
              (std::vector<std::string>{"none", "zero", "a", "b"}));
    // The last argument is the date in seconds: 10 is older than 50, and the entry without one
    // comes before both.
    const auto dated = FileListing::from({entry("new", false, 1, 50), entry("undated", false, 1, std::nullopt),
                                          entry("old", false, 1, 10)});
    EXPECT_EQ(namesOf(FileOrder{FileSortKey::modified, true, false}.arranged(dated)),
              (std::vector<std::string>{"undated", "old", "new"}));

    const auto hidden = FileListing::from({entry(".git", true), entry(".env"), entry("readme")});
    // The default order leaves out names that start with a dot, folders as well as files.
    EXPECT_EQ(namesOf(FileOrder{}.arranged(hidden)), (std::vector<std::string>{"readme"}));
    EXPECT_EQ(namesOf(FileOrder{FileSortKey::name, true, true}.arranged(hidden)),
              (std::vector<std::string>{".git", ".env", "readme"}));
    // Hidden entries are left out when arranging, not when listing, so the listing's names still
    // have them.
    EXPECT_EQ(hidden.names().count(".env"), 1u);

    EXPECT_EQ(fileSortKey("permissions"), FileSortKey::permissions);
    // The text has to match exactly, including case.
    EXPECT_FALSE(fileSortKey("Name"));
}

TEST(FilePaneKeysTest, TheTableMatchesExactModifiersAndPointsAcross)
{
    // The flags are given by position: shift, command, option, control. A changed order of the
    // fields would quietly change what each of these names means.
    const PaneModifiers none{}, command{false, true, false, false}, commandShift{true, true, false, false},
        commandOption{false, true, true, false}, control{false, false, false, true},
        commandControl{false, true, false, true}, shift{true, false, false, false};
    struct Case {
        PaneKey key;
        PaneModifiers modifiers;
        FileSide side;
        std::optional<FileCommand> command;
    };
    // Modifiers have to match exactly, so one too many gives no command: R with command refreshes,
    // but adding shift or control gives nothing. The arrows depend on the side and have to point
    // at the other pane: the right arrow with command copies from the remote pane and does nothing
    // in the local one, where the left arrow copies. Adding option turns the copy into a move.
    const Case cases[] = {
        {PaneKey::r, command, FileSide::remote, FileCommand::refresh},
        {PaneKey::r, commandShift, FileSide::remote, std::nullopt},
        {PaneKey::r, control, FileSide::remote, std::nullopt},
        {PaneKey::r, commandControl, FileSide::remote, std::nullopt},
        {PaneKey::rightArrow, command, FileSide::remote, FileCommand::copy},
        {PaneKey::rightArrow, command, FileSide::local, std::nullopt},
        {PaneKey::leftArrow, command, FileSide::local, FileCommand::copy},
        {PaneKey::leftArrow, commandOption, FileSide::local, FileCommand::move},
        {PaneKey::rightArrow, commandOption, FileSide::remote, FileCommand::move},
        {PaneKey::leftArrow, commandOption, FileSide::remote, std::nullopt},
        {PaneKey::rightArrow, none, FileSide::remote, std::nullopt},
        {PaneKey::returnKey, none, FileSide::local, FileCommand::rename},
        {PaneKey::keypadEnter, none, FileSide::local, FileCommand::rename},
        {PaneKey::returnKey, shift, FileSide::local, std::nullopt},
        {PaneKey::returnKey, command, FileSide::local, std::nullopt},
        {PaneKey::tab, none, FileSide::local, FileCommand::switchPane},
        {PaneKey::tab, shift, FileSide::local, std::nullopt},
        {PaneKey::space, none, FileSide::remote, FileCommand::view},
        {PaneKey::space, command, FileSide::remote, std::nullopt},
        {PaneKey::y, command, FileSide::remote, FileCommand::view},
        {PaneKey::v, command, FileSide::remote, FileCommand::paste},
        {PaneKey::v, commandOption, FileSide::remote, FileCommand::pasteMove},
        {PaneKey::v, commandShift, FileSide::remote, std::nullopt},
        {PaneKey::n, commandShift, FileSide::remote, FileCommand::newFolder},
        {PaneKey::backspace, command, FileSide::remote, FileCommand::remove},
        {PaneKey::period, commandShift, FileSide::local, FileCommand::toggleHidden},
        {PaneKey::downArrow, command, FileSide::local, FileCommand::open},
        {PaneKey::o, command, FileSide::local, FileCommand::open},
        {PaneKey::upArrow, command, FileSide::local, FileCommand::parent},
        {PaneKey::leftBracket, command, FileSide::local, FileCommand::back},
        {PaneKey::rightBracket, command, FileSide::local, FileCommand::forward},
        {PaneKey::g, commandShift, FileSide::local, FileCommand::goTo},
        {PaneKey::s, commandShift, FileSide::local, FileCommand::sync},
        {PaneKey::i, command, FileSide::local, FileCommand::info},
        {PaneKey::c, command, FileSide::local, FileCommand::clipboardCopy},
        {PaneKey::e, command, FileSide::local, FileCommand::edit},
    };
    // The key and side are printed as numbers, to tell which row of the table failed.
    for (const auto &c : cases)
        EXPECT_EQ(fileCommand(c.key, c.modifiers, c.side), c.command) << int(c.key) << " " << int(c.side);
}

TEST(FilePaneKeysTest, EventsAreReadByKeyPosition)
{
    // The key where an ANSI keyboard has Y, typing Z under a German layout: still the preview.
    QKeyEvent german(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier, 21 + 8, 0, 0, "z");
    // The scan code, 21 + 8, decides over Qt::Key_Z, so the event matches the table's row for Y.
    // Qt's control modifier plays the part of command here.
    EXPECT_EQ(fileCommand(german, FileSide::remote), FileCommand::view);
    // Caps Lock and the keypad flag of the arrows change nothing.
    QKeyEvent arrow(QEvent::KeyPress, Qt::Key_Right, Qt::ControlModifier | Qt::KeypadModifier, 0, 0, 0);
    // The scan code is 0 in this event and those below, so the Qt key has to be enough. If the
    // keypad flag counted as a modifier, the exact match would fail.
    EXPECT_EQ(fileCommand(arrow, FileSide::remote), FileCommand::copy);
    // The text is a capital "R" without the shift flag, as Caps Lock gives it. Were the text read
    // as shift, this would be command with shift, which has no command for R.
    QKeyEvent refresh(QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier, 0, 0, 0, "R");
    EXPECT_EQ(fileCommand(refresh, FileSide::local), FileCommand::refresh);
    QKeyEvent repeated(QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier, 0, 0, 0, "r", true);
    // The last argument marks the event as a repeat of a held key. It still maps to the command,
    // so a caller that wants one action per press has to check for repeats itself.
    EXPECT_EQ(fileCommand(repeated, FileSide::local), FileCommand::refresh);
    QKeyEvent plain(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, 0, 0, 0, "a");
    // A key outside the table gives no command, even with a modifier that others use.
    EXPECT_FALSE(fileCommand(plain, FileSide::local));
}

} // namespace
} // namespace pelmar::app
