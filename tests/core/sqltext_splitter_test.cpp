// The splitter: statements, their ranges, routine bodies kept whole, and the statement at a caret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sqltext/sql_lexer.h"
#include "core/sqltext/sql_splitter.h"
#include "tests/core/sqltext_support.h"

namespace pelmar {
namespace {

using test::utf8;

std::vector<std::string> texts(SQLFlavor flavor, std::u16string_view script)
{
    std::vector<std::string> out;
    for (const auto &statement : SQLSplitter{flavor}.split(script))
        out.push_back(utf8(statement.text));
    return out;
}

TEST(SQLSplitter, StatementTexts)
{
    struct Case {
        SQLFlavor flavor;
        std::u16string script;
        std::vector<std::string> expected;
    };
    const auto pg = SQLFlavor::postgresql, my = SQLFlavor::mysql, ms = SQLFlavor::sqlserver, sl = SQLFlavor::sqlite;
    const Case cases[] = {
        {pg, u"", {}},
        {pg, u" \n\t ", {}},
        {pg, u"SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
        {pg, u";;  ; -- only a comment\n; /* c */ ;", {}},
        {pg, u"-- lead\nSELECT 1;\n", {"-- lead\nSELECT 1"}},
        {pg, u"SELECT 1;  \n", {"SELECT 1"}},
        {pg, u"\v;SELECT 1", {"SELECT 1"}},
        {pg,
         u"SELECT ';', \"a;b\", $x$ ; $x$ /* ; */ -- ;\n; SELECT 2",
         {"SELECT ';', \"a;b\", $x$ ; $x$ /* ; */ -- ;", "SELECT 2"}},
        {pg, u"SELECT 'open; SELECT 2; SELECT 3", {"SELECT 'open; SELECT 2; SELECT 3"}},
        {pg, u"SELECT 1 /* open; SELECT 2", {"SELECT 1 /* open; SELECT 2"}},
        {my, u"SELECT 1 # c;\n; SELECT \"a;\"", {"SELECT 1 # c;", "SELECT \"a;\""}},
        // Routine bodies.
        {my,
         u"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END; SELECT 3",
         {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "SELECT 3"}},
        {my,
         u"create definer=`u`@`%` trigger t before insert on x for each row begin set @a = 1; end; select 1",
         {"create definer=`u`@`%` trigger t before insert on x for each row begin set @a = 1; end", "select 1"}},
        {my,
         u"CREATE OR REPLACE FUNCTION f() RETURNS INT BEGIN IF 1 THEN RETURN 1; END IF; "
         u"WHILE 0 DO SET x = 1; END WHILE; LOOP LEAVE l; END LOOP; REPEAT SET x = 1; UNTIL 1 END REPEAT; "
         u"RETURN CASE WHEN 1 THEN 2 END; END; SELECT 4",
         {"CREATE OR REPLACE FUNCTION f() RETURNS INT BEGIN IF 1 THEN RETURN 1; END IF; WHILE 0 DO SET x = 1; "
          "END WHILE; LOOP LEAVE l; END LOOP; REPEAT SET x = 1; UNTIL 1 END REPEAT; RETURN CASE WHEN 1 THEN 2 END; END",
          "SELECT 4"}},
        {my,
         u"CREATE PROCEDURE p() BEGIN CASE x WHEN 1 THEN SELECT 1; ELSE SELECT 2; END CASE; END; SELECT 3",
         {"CREATE PROCEDURE p() BEGIN CASE x WHEN 1 THEN SELECT 1; ELSE SELECT 2; END CASE; END", "SELECT 3"}},
        {my,
         u"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN BEGIN SELECT 1; END; SELECT 2; END; SELECT 3",
         {"CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN BEGIN SELECT 1; END; SELECT 2; END", "SELECT 3"}},
        {ms,
         u"CREATE PROCEDURE p AS BEGIN BEGIN TRANSACTION; BEGIN TRAN; BEGIN DISTRIBUTED TRANSACTION; "
         u"COMMIT; END; SELECT 1",
         {"CREATE PROCEDURE p AS BEGIN BEGIN TRANSACTION; BEGIN TRAN; BEGIN DISTRIBUTED TRANSACTION; COMMIT; END",
          "SELECT 1"}},
        {my, u"BEGIN; INSERT INTO t VALUES (1); COMMIT;", {"BEGIN", "INSERT INTO t VALUES (1)", "COMMIT"}},
        {my, u"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2", {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2"}},
        {my,
         u"CREATE TABLE event (a int); CREATE TABLE b (a int)",
         {"CREATE TABLE event (a int)", "CREATE TABLE b (a int)"}},
        {my,
         u"CREATE TABLE trigger (begin int); SELECT 1; end; SELECT 2",
         {"CREATE TABLE trigger (begin int)", "SELECT 1", "end", "SELECT 2"}},
        // BEGIN, END and CASE open or close blocks only where a statement stands, never as names.
        {my,
         u"CREATE PROCEDURE p() BEGIN SELECT id, start, end FROM booking ORDER BY end; "
         u"UPDATE booking SET end = end + 1 WHERE end > 0; SELECT begin, x.end, begin FROM x; END; SELECT 3",
         {"CREATE PROCEDURE p() BEGIN SELECT id, start, end FROM booking ORDER BY end; "
          "UPDATE booking SET end = end + 1 WHERE end > 0; SELECT begin, x.end, begin FROM x; END",
          "SELECT 3"}},
        {sl,
         u"CREATE TRIGGER t AFTER INSERT ON b BEGIN INSERT INTO log VALUES (new.end); "
         u"UPDATE log SET v = new.end; END; INSERT INTO b VALUES (1)",
         {"CREATE TRIGGER t AFTER INSERT ON b BEGIN INSERT INTO log VALUES (new.end); UPDATE log SET v = new.end; END",
          "INSERT INTO b VALUES (1)"}},
        {my,
         u"CREATE PROCEDURE p() BEGIN SELECT CASE WHEN end > 1 THEN 1 END FROM t; "
         u"SELECT (CASE WHEN a THEN end END), CASE a WHEN 1 THEN b ELSE end END AS c FROM t; END; SELECT 3",
         {"CREATE PROCEDURE p() BEGIN SELECT CASE WHEN end > 1 THEN 1 END FROM t; "
          "SELECT (CASE WHEN a THEN end END), CASE a WHEN 1 THEN b ELSE end END AS c FROM t; END",
          "SELECT 3"}},
        {my,
         u"CREATE PROCEDURE p() BEGIN CASE x WHEN 1 THEN IF a THEN SELECT 1; END IF; "
         u"WHILE b DO SET b = 0; END WHILE; ELSE BEGIN END; END CASE; END; SELECT 3",
         {"CREATE PROCEDURE p() BEGIN CASE x WHEN 1 THEN IF a THEN SELECT 1; END IF; "
          "WHILE b DO SET b = 0; END WHILE; ELSE BEGIN END; END CASE; END",
          "SELECT 3"}},
        {my,
         u"CREATE PROCEDURE p() BEGIN IF 1 THEN SELECT 1; END /* c */ IF; SELECT 2; END; SELECT 3",
         {"CREATE PROCEDURE p() BEGIN IF 1 THEN SELECT 1; END /* c */ IF; SELECT 2; END", "SELECT 3"}},
        {my,
         u"CREATE PROCEDURE p() BEGIN CASE 1 WHEN 1 THEN SELECT 1; END -- c\n CASE; END; SELECT 3",
         {"CREATE PROCEDURE p() BEGIN CASE 1 WHEN 1 THEN SELECT 1; END -- c\n CASE; END", "SELECT 3"}},
        {my,
         u"CREATE DEFINER=CURRENT_USER() PROCEDURE p(IN begin INT) BEGIN DECLARE end INT; SET end = begin; END; "
         u"SELECT 3",
         {"CREATE DEFINER=CURRENT_USER() PROCEDURE p(IN begin INT) BEGIN DECLARE end INT; SET end = begin; END",
          "SELECT 3"}},
        {my,
         u"BEGIN NOT ATOMIC DECLARE x INT DEFAULT 1; SELECT x; END; SELECT 2",
         {"BEGIN NOT ATOMIC DECLARE x INT DEFAULT 1; SELECT x; END", "SELECT 2"}},
        {my, u"BEGIN WORK; SELECT end FROM t; COMMIT", {"BEGIN WORK", "SELECT end FROM t", "COMMIT"}},
        {ms,
         u"CREATE PROCEDURE p AS BEGIN SELECT 1 END; SELECT 2",
         {"CREATE PROCEDURE p AS BEGIN SELECT 1 END", "SELECT 2"}},
        {pg,
         u"CREATE OR REPLACE RULE r AS ON INSERT TO a DO ALSO (INSERT INTO b VALUES (new.id); DELETE FROM c); "
         u"SELECT 1",
         {"CREATE OR REPLACE RULE r AS ON INSERT TO a DO ALSO (INSERT INTO b VALUES (new.id); DELETE FROM c)",
          "SELECT 1"}},
        {pg,
         u"CREATE RULE r AS ON DELETE TO a DO INSTEAD NOTHING; SELECT (1); SELECT 2",
         {"CREATE RULE r AS ON DELETE TO a DO INSTEAD NOTHING", "SELECT (1)", "SELECT 2"}},
        {pg,
         u"CREATE FUNCTION f(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN x > 1 THEN x END; END; "
         u"SELECT 2",
         {"CREATE FUNCTION f(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN x > 1 THEN x END; END",
          "SELECT 2"}},
        {sl, u"SELECT [br;acket] FROM [t;x]; SELECT 2", {"SELECT [br;acket] FROM [t;x]", "SELECT 2"}},
        {pg,
         u"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END; $$ LANGUAGE plpgsql; SELECT f()",
         {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END; $$ LANGUAGE plpgsql", "SELECT f()"}},
        {my, u"DELIMITER //\nSELECT 1;", {"DELIMITER //\nSELECT 1"}},
        // A statement made only of an executable comment runs on the server; a semicolon inside
        // one splits nothing.
        {my,
         u"/*!40101 SET NAMES utf8mb4 */;\n/*!40014 SET @a = 1 */;\nSELECT 1",
         {"/*!40101 SET NAMES utf8mb4 */", "/*!40014 SET @a = 1 */", "SELECT 1"}},
        {my, u"SELECT 1 /*!50000 ; SELECT 2 */; SELECT 3", {"SELECT 1 /*!50000 ; SELECT 2 */", "SELECT 3"}},
        {my, u"/* plain */; SELECT 1", {"SELECT 1"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(texts(c.flavor, c.script), c.expected) << utf8(c.script);
}

// Executable comments the connected server skips hold no statement of their own.
TEST(SQLSplitter, ExecutableCommentsAsTheServerReadsThem)
{
    const std::u16string script = u"/*!50717 SET @x = 1 */;\n/*!40101 SET NAMES utf8 */;";
    const auto split = [&](const SQLTextRules &rules) {
        std::vector<std::string> out;
        for (const auto &statement : SQLSplitter{SQLFlavor::mysql, rules}.split(script))
            out.push_back(utf8(statement.text));
        return out;
    };
    EXPECT_EQ(split({true, false, 101106, true}), (std::vector<std::string>{"/*!40101 SET NAMES utf8 */"}));
    EXPECT_EQ(split({true, false, 80036, false}),
              (std::vector<std::string>{"/*!50717 SET @x = 1 */", "/*!40101 SET NAMES utf8 */"}));
}

// Statement texts repair lone surrogates wherever the script holds one (near the first statement,
// in a later one, in a string or a name), keep pairs whole, and leave nothing of a routine body's
// state to the statement after it.
TEST(SQLSplitter, OddUnitsAndStateBetweenStatements)
{
    struct Case {
        std::u16string script;
        std::vector<std::u16string> expected;
    };
    const Case cases[] = {
        {u"SELECT '\xD800'; SELECT 2", {u"SELECT '\xFFFD'", u"SELECT 2"}},
        {u"SELECT 1; SELECT \"n\xDC00\"", {u"SELECT 1", u"SELECT \"n\xFFFD\""}},
        {u"SELECT '𝒯'; SELECT x\xD83D", {u"SELECT '𝒯'", u"SELECT x\xFFFD"}},
        {u"SELECT '\xDC00\xD800'", {u"SELECT '\xFFFD\xFFFD'"}},
        {u"\xD800", {u"\xFFFD"}},
        {u"-- \xD800\nSELECT 1;", {u"-- \xFFFD\nSELECT 1"}},
        // A function's body, then statements whose BEGIN and END are no blocks.
        {u"CREATE FUNCTION f() RETURNS int AS BEGIN SELECT 1; END; SELECT begin FROM t; SELECT 1 AS end;",
         {u"CREATE FUNCTION f() RETURNS int AS BEGIN SELECT 1; END", u"SELECT begin FROM t", u"SELECT 1 AS end"}},
        {u"CREATE RULE r AS ON INSERT TO t DO (INSERT INTO a VALUES (1); INSERT INTO b VALUES (2)); SELECT (1); SELECT "
         u"2",
         {u"CREATE RULE r AS ON INSERT TO t DO (INSERT INTO a VALUES (1); INSERT INTO b VALUES (2))", u"SELECT (1)",
          u"SELECT 2"}},
        {u"CREATE PROCEDURE p() BEGIN CASE WHEN 1 THEN SELECT 1; END CASE; END; CASE; SELECT 3",
         {u"CREATE PROCEDURE p() BEGIN CASE WHEN 1 THEN SELECT 1; END CASE; END", u"CASE", u"SELECT 3"}},
    };
    for (const Case &c : cases) {
        std::vector<std::u16string> got;
        for (const auto &statement : SQLSplitter{SQLFlavor::postgresql}.split(c.script))
            got.push_back(statement.text);
        EXPECT_EQ(got, c.expected) << utf8(c.script);
    }
}

TEST(SQLSplitter, RangesCoverTheScriptFromSemicolonToSemicolon)
{
    const std::u16string script = u";SELECT 1; SELECT 2;\n SELECT 3";
    const auto statements = SQLSplitter{SQLFlavor::postgresql}.split(script);
    ASSERT_EQ(statements.size(), 3u);
    EXPECT_EQ(statements[0].range, (UTF16Range{1, 9}));
    EXPECT_EQ(statements[1].range, (UTF16Range{10, 10}));
    EXPECT_EQ(statements[2].range, (UTF16Range{20, 10}));
}

TEST(SQLSplitter, StatementAtCaret)
{
    struct Case {
        std::u16string script;
        std::int64_t caret;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {u"SELECT 1; SELECT 2", 3, "SELECT 1"},
        {u"SELECT 1; SELECT 2", 9, "SELECT 1"},  // right after the semicolon
        {u"SELECT 1; SELECT 2", 10, "SELECT 2"}, // in the space after it
        {u"SELECT 1; SELECT 2;   ", 21, "SELECT 2"},
        {u"SELECT 1; SELECT 2;   ", 500, "SELECT 2"},
        {u";; SELECT 1", 0, "SELECT 1"},
        {u";; SELECT 1", -4, "SELECT 1"},
        {u"  \n ", 1, std::nullopt},
        {u"", 0, std::nullopt},
    };
    for (const Case &c : cases) {
        const auto found = SQLSplitter{SQLFlavor::postgresql}.statement(c.caret, c.script);
        std::optional<std::string> text;
        if (found)
            text = utf8(found->text);
        EXPECT_EQ(text, c.expected) << utf8(c.script) << " @" << c.caret;
    }
}

TEST(SQLSplitter, NextWord)
{
    const auto tokens = SQLLexer{SQLFlavor::postgresql}.tokenize(u"begin  tran /* c */ x ;");
    EXPECT_EQ(utf8(SQLSplitter::nextWord(0, tokens)), "TRAN");
    EXPECT_EQ(utf8(SQLSplitter::nextWord(2, tokens)), ""); // a comment comes next
    EXPECT_EQ(utf8(SQLSplitter::nextWord(6, tokens)), ""); // a semicolon
    EXPECT_EQ(utf8(SQLSplitter::nextWord(8, tokens)), ""); // nothing after
}

} // namespace
} // namespace pelmar
