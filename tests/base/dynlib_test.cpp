/*
 * Resolves C library functions by name into typed pointers through one object and checks its
 * lasting error: after a missing symbol, even a name that was found before yields null.
 */
#include "base/dynlib.h"

#include <gtest/gtest.h>

namespace orva {
namespace {

TEST(DynamicLibrary, FunctionsByNameAndWhatIsMissing) {
#ifdef ORVA_LINKED_LIBRARIES
    GTEST_SKIP() << "the libraries are linked into this build: nothing is opened by name";
#endif
    DynamicLibrary libc("libc.so.6");
    size_t (*length)(const char*) = nullptr;
    libc.bind(length, "strlen");
    ASSERT_FALSE(libc.error()) << libc.error().message();
    EXPECT_EQ(length("orva"), 4u);

    void (*none)() = nullptr;
    libc.bind(none, "no_such_function_here");
    ASSERT_TRUE(libc.error());
    EXPECT_EQ(libc.error().message(), "cannot load libc.so.6: no_such_function_here missing");
    // After the first failure nothing more is looked up.
    libc.bind(length, "strlen");
    EXPECT_EQ(length, nullptr);

    DynamicLibrary missing("libno-such-library.so.9");
    missing.bind(length, "strlen");
    ASSERT_TRUE(missing.error());
    // With position 0, rfind matches only at the very start, so the reason after the colon may be
    // any text.
    EXPECT_EQ(missing.error().message().rfind("cannot load libno-such-library.so.9: ", 0), 0u);
}

}  // namespace
}  // namespace orva
