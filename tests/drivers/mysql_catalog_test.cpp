// MySQLSession's catalogue, definitions and administration statements on a fixture database of
// the MariaDB test server.
#include <gtest/gtest.h>

#include <thread>

#include "tests/drivers/mysql_test_env.h"

using namespace pelmar;
using namespace pelmar::test;

namespace {

// Creates the objects in order of dependence: parent comes before child because the foreign key
// refers to it, and the view and the trigger need child to exist. The event is created disabled,
// so its DELETE does not run while a test is reading. The names are chosen so that neither
// creation order nor one alphabetical order matches the order in which the catalogue lists them.
void createFixture(MySQLSession &session)
{
    for (const char *sql : {
             "CREATE TABLE parent (a INT NOT NULL, b VARCHAR(10) NOT NULL, note VARCHAR(20) DEFAULT NULL, "
             "blank VARCHAR(5) DEFAULT '', PRIMARY KEY (a, b)) COMMENT 'the parents'",
             "CREATE TABLE child (id INT AUTO_INCREMENT PRIMARY KEY COMMENT 'row id', pa INT, pb VARCHAR(10), "
             "UNIQUE KEY by_pair (pb, pa), CONSTRAINT fk_parent FOREIGN KEY (pa, pb) REFERENCES parent (a, b) "
             "ON UPDATE CASCADE ON DELETE RESTRICT)",
             "CREATE VIEW v_children AS SELECT id, pa FROM child",
             "CREATE SEQUENCE m_seq",
             "CREATE PROCEDURE z_proc() SELECT 1",
             "CREATE FUNCTION b_func() RETURNS INT DETERMINISTIC RETURN 1",
             "CREATE TRIGGER child_insert BEFORE INSERT ON child FOR EACH ROW SET NEW.pb = UPPER(NEW.pb)",
             "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM child",
         })
        run(session, sql);
}

} // namespace

// Walks one fixture through the whole reading side of the catalogue: databases, object list,
// structures, row estimates and definitions. The fixture is read only after it is complete, so
// each expectation can be an exact value.
TEST(MySQLCatalog, ObjectsStructureEstimatesAndDefinitions)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("catalog");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    createFixture(*session);

    auto databases = session->databases();
    ASSERT_TRUE(databases.hasValue());
    EXPECT_NE(std::find(databases->begin(), databases->end(), scratch.name), databases->end());
    EXPECT_EQ(session->defaultSchema(), scratch.name);

    auto objects = session->objects(std::nullopt);
    ASSERT_TRUE(objects.hasValue()) << errorMessage(objects.error());
    // The order is part of what is checked: tables, sequence and view are sorted together by name,
    // then come the function and procedure, the trigger and the event. Only parent has a comment;
    // an object without one must report no value rather than an empty text.
    std::vector<DBObject> expected = {
        {{scratch.name, "child", DBObjectKind::table}, std::nullopt},
        {{scratch.name, "m_seq", DBObjectKind::sequence}, std::nullopt},
        {{scratch.name, "parent", DBObjectKind::table}, "the parents"},
        {{scratch.name, "v_children", DBObjectKind::view}, std::nullopt},
        {{scratch.name, "b_func", DBObjectKind::function}, std::nullopt},
        {{scratch.name, "z_proc", DBObjectKind::procedure}, std::nullopt},
        {{scratch.name, "child_insert", DBObjectKind::trigger}, std::nullopt},
        {{scratch.name, "nightly", DBObjectKind::event}, std::nullopt},
    };
    EXPECT_EQ(*objects, expected);
    EXPECT_EQ(session->objects(scratch.name).value(), expected);
    // An empty schema name is not the same as no schema: std::nullopt falls back to the current
    // database, while the empty string matches nothing.
    EXPECT_TRUE(session->objects(std::string()).value().empty());

    auto parent = session->structure({scratch.name, "parent", DBObjectKind::table});
    ASSERT_TRUE(parent.hasValue());
    // Stops the test here if the count is off, because the checks below index the columns
    // directly.
    ASSERT_EQ(parent->columns.size(), 4u);
    EXPECT_EQ(parent->columns[0], (ColumnInfo{"a", "int(11)", false, std::nullopt, true, false, std::nullopt, 1}));
    EXPECT_EQ(parent->columns[2].defaultValue, std::nullopt); // DEFAULT NULL
    EXPECT_EQ(parent->columns[3].defaultValue, "''");         // MariaDB quotes string defaults
    // A key over two columns must come back whole and in key order, not only as a flag on each
    // column.
    EXPECT_EQ(parent->primaryKey(), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(parent->indexes.size(), 1u);
    EXPECT_EQ(parent->indexes[0], (IndexInfo{"PRIMARY", {"a", "b"}, true, true, "BTREE"}));

    // Leaves the schema out on purpose, so the lookup has to fall back to the session's current
    // database.
    auto child = session->structure({std::nullopt, "child", DBObjectKind::table});
    ASSERT_TRUE(child.hasValue());
    EXPECT_TRUE(child->columns[0].isAutoIncrement);
    EXPECT_EQ(child->columns[0].comment, "row id");
    // A lower bound, since the server may add an index of its own for the foreign key: the key
    // runs over (pa, pb), and by_pair begins with pb, so it cannot serve. PRIMARY and by_pair are
    // still expected in the first two places.
    ASSERT_GE(child->indexes.size(), 2u);
    EXPECT_EQ(child->indexes[0].name, "PRIMARY");
    // The column order of the index is the reverse of the foreign key's, which shows that each
    // list keeps its own order.
    EXPECT_EQ(child->indexes[1], (IndexInfo{"by_pair", {"pb", "pa"}, true, false, "BTREE"}));
    ASSERT_EQ(child->foreignKeys.size(), 1u);
    EXPECT_EQ(child->foreignKeys[0],
              (ForeignKeyInfo{"fk_parent", {"pa", "pb"}, scratch.name, "parent", {"a", "b"}, "CASCADE", "RESTRICT"}));

    // A view has columns but no indexes, and a procedure gives an empty structure instead of an
    // error, so a caller can ask about an object without first looking at its kind.
    auto view = session->structure({scratch.name, "v_children", DBObjectKind::view});
    ASSERT_TRUE(view.hasValue());
    EXPECT_EQ(view->columns.size(), 2u);
    EXPECT_TRUE(view->indexes.empty());
    EXPECT_TRUE(session->structure({scratch.name, "z_proc", DBObjectKind::procedure}).value().columns.empty());

    // Only the presence of an estimate is checked, because the number is the server's guess and
    // may change. A view has none, and an unknown database also gives no value rather than a
    // failure.
    EXPECT_TRUE(session->estimatedRowCount({scratch.name, "parent", DBObjectKind::table}).has_value());
    EXPECT_FALSE(session->estimatedRowCount({scratch.name, "v_children", DBObjectKind::view}));
    EXPECT_FALSE(session->estimatedRowCount({"no_such_db", "parent", DBObjectKind::table}));

    // Pairs an object with the beginning its definition must have. Only the beginning is fixed,
    // since what follows, such as the definer's account, depends on the server and the user.
    struct Definition {
        DBObjectRef ref;
        std::string start;
    };
    const Definition definitions[] = {
        {{scratch.name, "parent", DBObjectKind::table}, "CREATE TABLE `parent`"},
        {{std::nullopt, "child", DBObjectKind::table}, "CREATE TABLE `child`"},
        {{scratch.name, "v_children", DBObjectKind::view}, "CREATE ALGORITHM"},
        {{scratch.name, "m_seq", DBObjectKind::sequence}, "CREATE SEQUENCE `m_seq`"},
        {{scratch.name, "z_proc", DBObjectKind::procedure}, "CREATE DEFINER"},
        {{scratch.name, "b_func", DBObjectKind::function}, "CREATE DEFINER"},
        {{scratch.name, "child_insert", DBObjectKind::trigger}, "CREATE DEFINER"},
        {{scratch.name, "nightly", DBObjectKind::event}, "CREATE DEFINER"},
    };
    // Each definition ends in exactly one semicolon, whatever the server's own text ends with, so
    // that several can be joined into one script.
    for (const Definition &d : definitions) {
        SCOPED_TRACE(d.ref.name);
        auto text = session->definition(d.ref);
        ASSERT_TRUE(text.hasValue()) << errorMessage(text.error());
        EXPECT_TRUE(text->starts_with(d.start)) << *text;
        EXPECT_TRUE(text->ends_with(";"));
        EXPECT_FALSE(text->ends_with(";;"));
    }
    // Asking for a missing table is an error that carries the server's report, unlike the estimate
    // above, which just has no value.
    auto gone = session->definition({scratch.name, "no_such_table", DBObjectKind::table});
    ASSERT_FALSE(gone.hasValue());
    EXPECT_TRUE(gone.error().databaseError());
    session->close();
}

// The structures of several tables read together are those of each read alone, in the order
// asked, two tables whose names differ only in case told apart; a table that is not there has
// none.
TEST(MySQLCatalog, ManyStructuresReadTogetherAsEachAlone)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("bulk");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    createFixture(*session);
    // This needs a server that tells table names apart by case; elsewhere the name would clash
    // with child.
    run(*session, "CREATE TABLE Child (only_one INT)");
    // The missing table stands second, between two that exist, so that a result which skipped it
    // would shift the later ones and fail the comparisons. The view is there because its structure
    // has columns only.
    const std::vector<DBObjectRef> refs = {{scratch.name, "child", DBObjectKind::table},
                                           {scratch.name, "gone", DBObjectKind::table},
                                           {scratch.name, "parent", DBObjectKind::table},
                                           {scratch.name, "Child", DBObjectKind::table},
                                           {scratch.name, "v_children", DBObjectKind::view}};
    auto together = session->structures(refs);
    ASSERT_TRUE(together.hasValue()) << errorMessage(together.error());
    // One slot for each table asked for, including the missing one, keeps results and requests
    // aligned by position.
    ASSERT_EQ(together->size(), refs.size());
    EXPECT_FALSE((*together)[1]);
    // Leaves out position 1, the missing table, which has no structure to compare.
    for (const std::size_t i : {0u, 2u, 3u, 4u}) {
        SCOPED_TRACE(refs[i].name);
        auto alone = session->structure(refs[i]);
        ASSERT_TRUE(alone.hasValue() && (*together)[i]);
        EXPECT_EQ((*together)[i]->columns, alone->columns);
        EXPECT_EQ((*together)[i]->indexes, alone->indexes);
        EXPECT_EQ((*together)[i]->foreignKeys, alone->foreignKeys);
    }
    // Comparing with the single reading would not notice if both confused child and Child. These
    // two facts do: only child has a foreign key, and only Child has exactly one column.
    EXPECT_EQ((*together)[0]->foreignKeys.size(), 1u);
    EXPECT_EQ((*together)[3]->columns.size(), 1u);
}

// An index its column list cannot stand for carries its whole definition: a prefix length, DESC,
// FULLTEXT; a plain one carries none.
TEST(MySQLCatalog, IndexesAColumnListCannotTellCarryTheirDefinition)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("ixdef");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    // Has one index for each reason a list of names is not enough, next to a plain and a unique
    // one for which it is. The last has a blank in its name and a prefix length, so that its line
    // in the definition has to be found through the quoted name.
    run(*session, "CREATE TABLE ix (a INT, b VARCHAR(40), c TEXT, KEY ix_plain (a, b), UNIQUE KEY ix_unique (b), "
                  "KEY ix_prefix (b(10)), KEY ix_desc (a DESC, b), FULLTEXT KEY ix_text (c), KEY `ix odd` (b(5), a))");
    auto structure = session->structure({std::nullopt, "ix", DBObjectKind::table});
    ASSERT_TRUE(structure.hasValue()) << errorMessage(structure.error());
    // A unique index needs no definition, because IndexInfo has a field for it. Those with a
    // definition show it in the server's spelling, without a space after the commas between
    // columns.
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        {"ix_plain", std::nullopt},
        {"ix_unique", std::nullopt},
        {"ix_prefix", "KEY `ix_prefix` (`b`(10))"},
        {"ix_desc", "KEY `ix_desc` (`a` DESC,`b`)"},
        {"ix_text", "FULLTEXT KEY `ix_text` (`c`)"},
        {"ix odd", "KEY `ix odd` (`b`(5),`a`)"},
    };
    ASSERT_EQ(structure->indexes.size(), std::size(cases));
    for (const auto &[name, definition] : cases) {
        // Looks the index up by name, so the order in which the server lists indexes does not
        // matter here.
        const auto found = std::find_if(structure->indexes.begin(), structure->indexes.end(),
                                        [&](const IndexInfo &index) { return index.name == name; });
        // Has to stop the test when the index is absent, because the next line dereferences the
        // iterator.
        ASSERT_NE(found, structure->indexes.end()) << name;
        EXPECT_EQ(found->definition, definition) << name;
    }
    // The definition is the table's own: SHOW CREATE TABLE writes the same line.
    auto create = session->execute("SHOW CREATE TABLE ix", std::nullopt);
    ASSERT_TRUE(create.hasValue());
    // SHOW CREATE TABLE answers with one row: the name of the table first, then its text.
    const std::string shown = create->rows.at(0).at(1).stringValue().value_or("");
    for (const auto &[name, definition] : cases) {
        if (definition) {
            EXPECT_NE(shown.find(*definition), std::string::npos) << *definition << " in " << shown;
        }
    }
}

// A list of columns that reached the client as one text joined by commas could not be split again:
// `Id` and `a, b` would look like three columns. The names here hold a comma and a space in the
// columns, the index and the constraint, on both sides of a foreign key.
TEST(MySQLCatalog, IndexAndKeyColumnsKeepNamesHoldingCommas)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("commas");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    run(*session, "CREATE TABLE up (`Id` INT, `a, b` INT, PRIMARY KEY (`Id`, `a, b`)) ENGINE=InnoDB");
    // The index starts with the foreign key's columns in the same order, so the server needs no
    // second one, and the count of indexes below can be exact.
    run(*session, "CREATE TABLE down (`Ref` INT, `x, y` INT, KEY `by, two` (`x, y`, `Ref`), CONSTRAINT `up, link` "
                  "FOREIGN KEY (`x, y`, `Ref`) REFERENCES up (`Id`, `a, b`)) ENGINE=InnoDB");
    auto up = session->structure({scratch.name, "up", DBObjectKind::table});
    ASSERT_TRUE(up.hasValue()) << errorMessage(up.error());
    ASSERT_EQ(up->indexes.size(), 1u);
    EXPECT_EQ(up->indexes[0], (IndexInfo{"PRIMARY", {"Id", "a, b"}, true, true, "BTREE"}));
    auto down = session->structure({scratch.name, "down", DBObjectKind::table});
    ASSERT_TRUE(down.hasValue()) << errorMessage(down.error());
    ASSERT_EQ(down->indexes.size(), 1u);
    EXPECT_EQ(down->indexes[0], (IndexInfo{"by, two", {"x, y", "Ref"}, false, false, "BTREE"}));
    ASSERT_EQ(down->foreignKeys.size(), 1u);
    // The statement names no action for update or delete; the catalogue reports the default as
    // RESTRICT for both.
    EXPECT_EQ(
        down->foreignKeys[0],
        (ForeignKeyInfo{"up, link", {"x, y", "Ref"}, scratch.name, "up", {"Id", "a, b"}, "RESTRICT", "RESTRICT"}));
    session->close();
}

TEST(MySQLCatalog, HostileNamesStayInsideTheirLiteralsInBothQuotingModes)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    ScratchDatabase scratch("quoting");
    auto session = openMySQL(scratch.parameters());
    ASSERT_TRUE(session);
    // The table name is it's \' OR 1=1 -- x. With backslash escapes on, doubling only the quote
    // would let the backslash take the first quote and the second end the literal. With them off,
    // doubling the backslash would look for another name. So neither way of escaping fits both
    // modes.
    const std::string name = "it's \\' OR 1=1 -- x";
    run(*session, "CREATE TABLE " + session->dialect().quoteIdentifier(name) + " (k INT PRIMARY KEY)");
    // This second table makes a broken literal visible: a condition that became true for every row
    // would bring its column k too, and the count of columns would be more than one.
    run(*session, "CREATE TABLE other_table (k INT)");
    // The mode changes by an ordinary statement on the open session, so the catalogue must escape
    // by the mode now in force and not by the one found at login.
    for (const char *mode : {"", "NO_BACKSLASH_ESCAPES"}) {
        SCOPED_TRACE(mode);
        run(*session, std::string("SET SESSION sql_mode = '") + mode + "'");
        auto structure = session->structure({scratch.name, name, DBObjectKind::table});
        ASSERT_TRUE(structure.hasValue()) << errorMessage(structure.error());
        ASSERT_EQ(structure->columns.size(), 1u);
        EXPECT_EQ(structure->columns[0].name, "k");
        auto definition = session->definition({scratch.name, name, DBObjectKind::table});
        ASSERT_TRUE(definition.hasValue());
        // Only the table with the odd name has a primary key, which shows that the definition is
        // the right one.
        EXPECT_NE(definition->find("PRIMARY KEY"), std::string::npos);
    }
    session->close();
}

// One session has its connection ended by the server through a second session, and its next
// catalogue call must succeed on a new connection.
TEST(MySQLCatalog, ReopensAfterADroppedConnection)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    auto session = openMySQL(mysqlParameters());
    auto killer = openMySQL(mysqlParameters());
    ASSERT_TRUE(session && killer);
    run(*killer, "KILL CONNECTION " + firstText(*session, "SELECT CONNECTION_ID()"));
    // The catalogue retries once after a transport failure, whether or not the drop was seen.
    auto databases = session->databases();
    ASSERT_TRUE(databases.hasValue()) << errorMessage(databases.error());
    EXPECT_FALSE(databases->empty());
    killer->close();
    session->close();
}

// Runs each administration query against the real server, since a wrong column or table name in
// them would show only there. The statements that would end or cancel something are compared as
// texts and not run.
TEST(MySQLCatalog, AdministrationStatementsRunAndGuardTheirProcessIDs)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    auto session = openMySQL(mysqlSocketParameters()); // mysql.user needs more than the test user's grants
    ASSERT_TRUE(session);
    const SQLAdminSupport &admin = session->admin();
    EXPECT_EQ(admin.killStatement("42"), "KILL 42");
    EXPECT_EQ(admin.cancelStatement("42"), "KILL QUERY 42");
    // A process ID is put into the statement as it stands, so anything other than a number has to
    // give no statement at all.
    EXPECT_FALSE(admin.killStatement("42; DROP DATABASE x"));
    const std::string own = firstText(*session, "SELECT CONNECTION_ID()");
    // Goes through the addresses of the members, not copies, so the loop can recognise the process
    // list by comparing pointers.
    for (const std::optional<std::string> *statement :
         {&admin.processList, &admin.users, &admin.databaseSizes, &admin.tableSizes, &admin.serverVariables,
          &admin.serverStatus}) {
        ASSERT_TRUE(statement->has_value());
        auto result = session->execute(**statement, 100);
        EXPECT_TRUE(result.hasValue()) << **statement << ": " << (result ? "" : errorMessage(result.error()));
        if (result && statement == &admin.processList) {
            // The session's own connection must be left out of the IDs even when its row is
            // selected, or ending the selected processes would end the session that does it.
            const auto ids = admin.processIDs(*result, {0, 1, 2, 3, 4, 5, 6, 7});
            EXPECT_EQ(std::find(ids.begin(), ids.end(), own), ids.end());
            EXPECT_TRUE(result->columnIndex("istruzione"));
        }
    }
    session->close();
}
