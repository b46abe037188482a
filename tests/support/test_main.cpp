// The entry of every test program: GoogleTest's, except that a run whose filter selects no test
// fails. A filter that matches nothing (a misspelt name, or a list of tests that no longer
// exists) would otherwise pass having checked nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

namespace
{

// GoogleTest's own spellings of the request for its help text, which runs nothing.
bool asksForHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        for (std::string_view help : {"--help", "-h", "-?", "/?", "--gtest_help"})
            if (argv[i] == help)
                return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const bool help = asksForHelp(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (help || GTEST_FLAG_GET(list_tests))
        return result;
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (result == 0 && run.total_test_count() > 0 && run.test_to_run_count() == 0) {
        std::fprintf(stderr, "%s: no test matches the filter '%s'\n", argv[0],
                     GTEST_FLAG_GET(filter).c_str());
        return 1;
    }
    return result;
}
