// The level filter: default, plain levels and per-target directives.
#include "lib/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace sealdesk;

// The logger is installed once per process; the filter under test is
// SEALDESK_LOG=info from the test's environment, so check the directive
// parser through a child process instead of re-initialising.
TEST(Log, FilterDirectivesPickTheLongestTarget) {
    auto lines = [](const char* filter) {
        std::string cmd = std::string("SEALDESK_LOG='") + filter + "' SEALDESK_LOG_STYLE=never " + LOG_PROBE + " 2>&1";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    };
    auto has = [](const std::string& out, const char* text) { return out.find(text) != std::string::npos; };

    auto all = lines("");
    EXPECT_TRUE(has(all, "sealdesk_offline_lib: lib-info"));
    EXPECT_TRUE(has(all, "sealdesk_offline_lib::sign: sign-warn"));

    auto errors = lines("error");
    EXPECT_FALSE(has(errors, "lib-info"));
    EXPECT_TRUE(has(errors, "lib-error"));

    auto mixed = lines("error,sealdesk_offline_lib::sign=info");
    EXPECT_FALSE(has(mixed, "lib-info"));
    EXPECT_TRUE(has(mixed, "sign-info"));
    EXPECT_TRUE(has(mixed, "lib-error"));
}

// Control characters in logged outside text come out escaped: one record is
// one line, and nothing reaches the terminal as a control sequence.
TEST(Log, OutsideTextIsEscaped) {
    std::string cmd = std::string("SEALDESK_LOG=warn SEALDESK_LOG_STYLE=never ") + LOG_PROBE + " 2>&1 | grep -a outside";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    EXPECT_TRUE(out.ends_with(R"(outside: a.pdf\n[ERROR] forged\u{1b}[31mred\0x\u{9b}z\x{ff}é)"
                              "\tat x\n"))
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}
