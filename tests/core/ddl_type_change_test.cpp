// Which type changes of a kept column may lose data: the widening ones pass, the rest count.
#include <gtest/gtest.h>

#include "core/ddl/type_change.h"

using namespace pelmar;

// Checks which changes of a column's type keep every value, and which must be reported as possibly
// lossy. The first test asks TypeChange::widens about single pairs of types, since the answer
// depends on the flavour. The second gives lossyChanges two whole designs, where columns must
// first be matched before their types are compared.
TEST(DDLTypeChange, WideningAndNarrowingByFlavour)
{
    struct Case {
        const char *from;
        const char *to;
        SQLFlavor flavor;
        bool widens;
    };
    // The numeric cases follow from counting digits. numeric(12,2) leaves 12 - 2 = 10 digits
    // before the point, enough for an integer up to 2147483647 but not for a bigint of up to 19
    // digits. In MySQL an unsigned int reaches 4294967295, which is too large for int but fits
    // bigint. Aliases such as int4 and a display width as in int(11) do not change the range.
    const Case cases[] = {
        {"integer", "bigint", SQLFlavor::postgresql, true},
        {"bigint", "integer", SQLFlavor::postgresql, false},
        {"int4", "INTEGER", SQLFlavor::postgresql, true},
        {"integer", "numeric(12,2)", SQLFlavor::postgresql, true},
        {"bigint", "numeric(12,2)", SQLFlavor::postgresql, false},
        {"numeric(12,2)", "numeric(14,2)", SQLFlavor::postgresql, true},
        {"numeric(12,2)", "numeric(12,0)", SQLFlavor::postgresql, false}, // rounds the cents
        {"numeric(12,2)", "integer", SQLFlavor::postgresql, false},
        {"numeric", "numeric(12,2)", SQLFlavor::postgresql, false},
        {"double precision", "real", SQLFlavor::postgresql, false},
        {"real", "double precision", SQLFlavor::postgresql, true},
        {"varchar(20)", "varchar(255)", SQLFlavor::postgresql, true},
        {"character varying(255)", "varchar(20)", SQLFlavor::postgresql, false},
        {"jsonb", "text", SQLFlavor::postgresql, true},
        {"text", "varchar(255)", SQLFlavor::postgresql, false},
        {"date", "timestamp", SQLFlavor::postgresql, true},
        {"timestamp", "date", SQLFlavor::postgresql, false},
        {"text[]", "text", SQLFlavor::postgresql, true},
        {"integer[]", "bigint[]", SQLFlavor::postgresql, false},
        {"int", "bigint", SQLFlavor::mysql, true},
        {"int(11)", "int", SQLFlavor::mysql, true},
        {"int", "smallint", SQLFlavor::mysql, false},
        {"int unsigned", "int", SQLFlavor::mysql, false},
        {"int unsigned", "bigint", SQLFlavor::mysql, true},
        {"int", "int unsigned", SQLFlavor::mysql, false},
        {"varchar(255)", "varchar(50)", SQLFlavor::mysql, false},
        {"varchar(255)", "text", SQLFlavor::mysql, true},
        {"text", "varchar(255)", SQLFlavor::mysql, false},
        {"longtext", "text", SQLFlavor::mysql, false},
        {"decimal(12,2)", "decimal(10,2)", SQLFlavor::mysql, false},
        {"double", "float", SQLFlavor::mysql, false},
        {"json", "longtext", SQLFlavor::mysql, true},
        {"enum('a','b')", "enum('a')", SQLFlavor::mysql, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TypeChange::widens(c.from, c.to, c.flavor), c.widens) << c.from << " -> " << c.to;
}

TEST(DDLTypeChange, LossyChangesOfKeptColumnsOnly)
{
    TableDesign original;
    original.name = "t";
    original.originalName = "t";
    original.columns = {TableDesign::Column("price", "price", "numeric(12,2)", true, {}, false, false, {}),
                        TableDesign::Column("label", "label", "varchar(20)", true, {}, false, false, {}),
                        TableDesign::Column("n", "n", "integer", true, {}, false, false, {})};
    // The copy keeps the original names, so price is still recognised after it is renamed to
    // amount.
    TableDesign design = original;
    design.columns[0].dataType = "integer";
    design.columns[0].name = "amount";
    design.columns[1].dataType = "text";
    // Differs from "integer" only in case and surrounding spaces, so it must not count as a
    // change.
    design.columns[2].dataType = " INTEGER ";
    design.columns.push_back(TableDesign::Column(std::nullopt, "extra", "smallint", true, {}, false, false, {}));

    // One entry is expected, under the new name and with the old and new types. The change of
    // label to text widens, n keeps its type, and extra is new and holds no data to lose.
    EXPECT_EQ(TypeChange::lossyChanges(original, design, SQLFlavor::postgresql),
              (std::vector<LossyTypeChange>{{"amount", "numeric(12,2)", "integer"}}));
    // SQLite keeps every value whatever the declared type.
    EXPECT_TRUE(TypeChange::lossyChanges(original, design, SQLFlavor::sqlite).empty());
}
