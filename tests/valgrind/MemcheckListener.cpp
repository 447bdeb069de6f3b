/*
 * Linked into the test programs of a valgrind build, where each program runs many tests in one
 * process: after each test memcheck looks for blocks lost since the test before, and a test
 * during which memcheck reported anything is named, on standard output and in memcheck's log
 * right after the reports. Programs the test starts inherit the test's name in
 * RIVA_MEMCHECK_TEST, which names their logs.
 */
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class MemcheckListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &test) override {
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        for (char &c : name)
            if (c == '/') c = '-'; /* part of a file name */
        setenv("RIVA_MEMCHECK_TEST", name.c_str(), 1);
        errorsBefore_ = VALGRIND_COUNT_ERRORS;
    }

    void OnTestEnd(const ::testing::TestInfo &test) override {
        VALGRIND_DO_ADDED_LEAK_CHECK;
        const unsigned errors = VALGRIND_COUNT_ERRORS - errorsBefore_;
        setenv("RIVA_MEMCHECK_TEST", "between-tests", 1);
        if (errors == 0) return;
        VALGRIND_PRINTF("^^^^ %u of the reports above come from %s.%s\n", errors,
                        test.test_suite_name(), test.name());
        std::printf("[ MEMCHECK ] %s.%s: %u errors or lost blocks; memcheck's report follows\n",
                    test.test_suite_name(), test.name(), errors);
        std::fflush(stdout);
    }

    unsigned errorsBefore_ = 0;
};

const bool gRegistered = [] {
    if (RUNNING_ON_VALGRIND)
        ::testing::UnitTest::GetInstance()->listeners().Append(new MemcheckListener);
    return true;
}();

} // namespace
