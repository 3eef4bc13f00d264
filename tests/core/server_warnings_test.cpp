// The server's warnings about the program's own statements: counted whole, a bounded prefix
// quoted as shown text, summary lines and a driver's line for the messages it dropped told apart.
#include <gtest/gtest.h>

#include "core/query/query_result.h"
#include "core/session/server_warnings.h"

namespace pelmar {
namespace {

TEST(ServerWarnings, CountedWholeAndQuotedBounded)
{
    ServerWarnings warnings;
    QueryResult first;
    first.messages = {"Records: 2  Duplicates: 0  Warnings: 1", "Note 1265: Data truncated for column 'd' at row 1"};
    warnings.add(first);
    EXPECT_EQ(warnings.count, 1u) << "a statement's summary line is no warning";
    for (int i = 2; i <= 14; ++i)
        warnings.add("NOTICE: avviso " + std::to_string(i));
    // Hostile text: a right-to-left override, a line feed, a message of a megabyte.
    warnings.add(std::string("NOTICE: a\u202Eb\nc"));
    warnings.add(std::string(1 << 20, 'x'));
    EXPECT_EQ(warnings.count, 16u);
    ASSERT_EQ(warnings.kept.size(), ServerWarnings::maxKept);
    const auto notes = warnings.notes();
    ASSERT_EQ(notes.size(), ServerWarnings::maxKept + 1);
    EXPECT_EQ(notes.front(), "Il server ha segnalato: Note 1265: Data truncated for column 'd' at row 1");
    EXPECT_EQ(notes.back(), "Il server ha segnalato altri 6 avvisi.");

    ServerWarnings odd;
    odd.add(std::string("NOTICE: a\u202Eb\nc"));
    odd.add(std::string(1 << 20, 'x'));
    ASSERT_EQ(odd.kept.size(), 2u);
    EXPECT_EQ(odd.kept[0].find("\u202E"), std::string::npos);
    EXPECT_EQ(odd.kept[0].find('\n'), std::string::npos);
    EXPECT_LE(odd.kept[1].size(), ServerWarnings::maxCharacters * 3);
    ServerWarnings one;
    for (int i = 0; i <= static_cast<int>(ServerWarnings::maxKept); ++i)
        one.add("w");
    EXPECT_EQ(one.notes().back(), "Il server ha segnalato un altro avviso.");
}

// A driver keeps the first messages of a flood and adds one line for the rest: the count holds
// them all, the line quotes nothing.
TEST(ServerWarnings, ADriversLineForDroppedMessagesCountsThem)
{
    EXPECT_EQ(ServerWarnings::droppedCount(ServerWarnings::droppedLine(4990)), 4990u);
    EXPECT_FALSE(ServerWarnings::droppedCount("… e altri x messaggi del server, non mostrati."));
    EXPECT_FALSE(ServerWarnings::droppedCount("NOTICE: … e altri 3 messaggi del server, non mostrati."));
    ServerWarnings warnings;
    warnings.add("NOTICE: n 1");
    warnings.add(ServerWarnings::droppedLine(4999));
    EXPECT_EQ(warnings.count, 5000u);
    EXPECT_EQ(warnings.kept, std::vector<std::string>{"NOTICE: n 1"});
    warnings.add(ServerWarnings::droppedLine(SIZE_MAX));
    EXPECT_EQ(warnings.count, SIZE_MAX) << "the count saturates";
}

} // namespace
} // namespace pelmar
