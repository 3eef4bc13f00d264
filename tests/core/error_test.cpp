#include <gtest/gtest.h>

#include "core/base/error.h"
#include "core/base/result.h"

namespace pelmar {

TEST(ErrorMessage, JoinsThePresentPartsWithABlankLine)
{
    struct Case {
        ErrorText text;
        std::string expected;
    };
    const Case cases[] = {
        {{"Descrizione", "", ""}, "Descrizione"},
        {{"Descrizione", "Motivo", ""}, "Descrizione\n\nMotivo"},
        {{"Descrizione", "", "Suggerimento"}, "Descrizione\n\nSuggerimento"},
        {{"Descrizione", "Motivo", "Suggerimento"}, "Descrizione\n\nMotivo\n\nSuggerimento"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(errorMessage(c.text), c.expected);
    EXPECT_EQ(errorMessage(Error("Non riuscito", "Perché")), "Non riuscito\n\nPerché");
}

TEST(Result, CarriesAValueOrAnError)
{
    Result<int> good = 7;
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 7);
    Result<int> bad = unexpected(Error("Errore"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(errorMessage(bad.error()), "Errore");
    EXPECT_EQ(bad.valueOr(3), 3);

    Status ok;
    EXPECT_TRUE(ok);
    Status failed = unexpected(Error("No"));
    EXPECT_FALSE(failed);
}

} // namespace pelmar
