// SharedLibrary's table binding: every row found, or the first missing name told in the user's words
// and the rows after it still looked up.
#include <gtest/gtest.h>

#include <cstring>

#include "core/base/shared_library.h"

namespace pelmar {
namespace {

// Binds a few C library functions by name through a table of member pointers and checks what
// bindAll gives back: nothing when each row is found, otherwise a text about the failure. Each
// test uses its own library object and a fresh StringFunctions whose members start null, so a
// member still null after the call shows that its row was not bound. The decltype members take the
// exact signatures of the C functions, so a bound one can be called directly.
struct StringFunctions {
    decltype(&::strlen) length = nullptr;
    decltype(&::strcmp) compare = nullptr;
    decltype(&::strlen) missing = nullptr;
};

TEST(SharedLibrary, BindsEveryRowOfTheTable)
{
    SharedLibrary library("libc.so.6", "libc6");
    StringFunctions functions;
    EXPECT_FALSE(library.bindAll(functions, {
                                                {&StringFunctions::length, "strlen"},
                                                {&StringFunctions::compare, "strcmp"},
                                            }));
    ASSERT_NE(functions.length, nullptr);
    EXPECT_EQ(functions.length("pelmar"), 6u);
    ASSERT_NE(functions.compare, nullptr);
    EXPECT_EQ(functions.compare("a", "a"), 0);
}

TEST(SharedLibrary, TellsTheFirstMissingNameAndBindsTheRest)
{
    SharedLibrary library("libc.so.6", "libc6");
    StringFunctions functions;
    // A good row stands between two failing ones, so length shows that the lookup goes on after a
    // failure. Both failing rows aim at the same member; only the text tells which name was kept.
    const auto &failure = library.bindAll(functions, {
                                                         {&StringFunctions::missing, "pelmar_no_such_one"},
                                                         {&StringFunctions::length, "strlen"},
                                                         {&StringFunctions::missing, "pelmar_no_such_two"},
                                                     });
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("pelmar_no_such_one"), std::string::npos) << *failure;
    EXPECT_EQ(failure->find("pelmar_no_such_two"), std::string::npos) << *failure;
    EXPECT_NE(failure->find("libc6"), std::string::npos) << *failure;
    EXPECT_NE(functions.length, nullptr);
    EXPECT_EQ(functions.missing, nullptr);
}

TEST(SharedLibrary, AMissingLibraryNamesItsPackage)
{
    SharedLibrary library("libpelmar-none.so.9", "libpelmar-none9");
    StringFunctions functions;
    const auto &failure = library.bindAll(functions, {{&StringFunctions::length, "strlen"}});
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->find("libpelmar-none9"), std::string::npos) << *failure;
    EXPECT_EQ(functions.length, nullptr);
}

} // namespace
} // namespace pelmar
