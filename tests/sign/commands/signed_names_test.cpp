// Signed-file names: cleaned titles and the UTC stamp.
#include "harness.hpp"

#include "sign/signed_names.hpp"

#include <cstdlib>
#include <ctime>

using namespace sealdesk;
using namespace sealdesk::sign;
using namespace sealdesk::test;

// Each case holds one title and both expected results. File titles turn every character except a
// letter, a digit, "-" or "_" into one "_" per code point, spaces included. Batch titles keep
// spaces and trim them at both ends, so "   " becomes empty.
TEST(SignedFiles, TitlesKeepUnicodeLettersAndDigitsOnly) {
    struct Case {
        const char* title;
        const char* file;
        const char* batch;
    };
    const Case cases[] = {
        {"Q3 report (final).pdf", "Q3_report__final__pdf", "Q3 report _final__pdf"},
        {"Résumé-2024_x", "Résumé-2024_x", "Résumé-2024_x"},
        {"a/b\\c", "a_b_c", "a_b_c"},
        {"Жß٣Ⅻ²", "Жß٣Ⅻ²", "Жß٣Ⅻ²"},   // letters, Arabic-Indic digit, letter number, other number
        {"x\xF0\x9F\x98\x80y", "x_y", "x_y"},  // one emoji, one "_"
        {"  Q3: Invoices / March  ", "__Q3__Invoices___March__", "Q3_ Invoices _ March"},
        {"tab\there", "tab_here", "tab_here"},
        {"   ", "___", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_file_title(c.title), c.file) << c.title;
        EXPECT_EQ(sanitize_batch_title(c.title), c.batch) << c.title;
    }
}

TEST(SignedFiles, StampIsUtcWhateverTheLocalZone) {
    const char* old = std::getenv("TZ");
    setenv("TZ", "Etc/GMT-5", 1);  // five hours ahead of UTC
    tzset();
    // 2026-01-02 01:30:00 at +05:00 is 2026-01-01 20:30:00 UTC.
    const auto t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + std::chrono::hours(20) +
                   std::chrono::minutes(30);
    // The stamp has the form YYYYMMDD_HHMMSS and is taken in UTC; read in the local zone it would
    // be 20260102_013000.
    EXPECT_EQ(file_timestamp(t), "20260101_203000");
    EXPECT_EQ(file_timestamp(std::chrono::sys_days{std::chrono::year{2026} / 12 / 11} + std::chrono::hours(18) +
                             std::chrono::minutes(25) + std::chrono::seconds(3)),
              "20261211_182503");
    // Restoring the caller's TZ, or unsetting it if there was none, keeps later tests in their
    // usual zone; tzset then reloads it.
    if (old) setenv("TZ", old, 1);
    else unsetenv("TZ");
    tzset();
}
