// Test entry point: askpass mode first, then the tests with folders of this process alone.
#include "tests/support/askpass_test_main.h"

int main(int argc, char **argv)
{
    return pelmar::test::runTestsWithOwnFolders(argc, argv, "/tmp/pelmar-monitor-test-XXXXXX");
}
