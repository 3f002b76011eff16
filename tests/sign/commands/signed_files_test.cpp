// The shared helpers: cleaned titles, base64 texts, labels, stamps, page
// counts, names that are never reused, and the clearing of unfinished files.
#include "harness.hpp"

#include "sign/signed_files.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <cstdlib>
#include <ctime>

using namespace sealdesk;
using namespace sealdesk::sign;
using namespace sealdesk::test;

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

TEST(SignedFiles, Base64PayloadsDecodeStrictly) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // none: fails with `error`
        std::string error;
    };
    const Case cases[] = {
        {"data:application/pdf;base64,QUJD", "ABC", ""},
        {" \n QUJD\t", "ABC", ""},
        {"QQ==", "A", ""},
        {"QUI=", "AB", ""},
        {"", "", ""},
        {"QUI", std::nullopt, "base64 decode failed: Invalid padding"},
        {"QQ=", std::nullopt, "base64 decode failed: Invalid padding"},
        {"QUJ=", std::nullopt, "base64 decode failed: Invalid last symbol 74, offset 2."},
        {"QR==", std::nullopt, "base64 decode failed: Invalid last symbol 82, offset 1."},
        {"QU JD", std::nullopt, "base64 decode failed: Invalid symbol 32, offset 2."},
        {"QU=D", std::nullopt, "base64 decode failed: Invalid symbol 61, offset 2."},
        {"QUJD====", std::nullopt, "base64 decode failed: Invalid symbol 61, offset 4."},
        {"QUJDR", std::nullopt, "base64 decode failed: Invalid input length: 5"},
        {"!!!!", std::nullopt, "base64 decode failed: Invalid symbol 33, offset 0."},
        // The first fault in the text is reported, wherever its group lies,
        // before any fault of length or padding; too many "=" come first.
        {"data:,base64,QUJDREVG", "ABCDEF", ""},
        {"QUJDREVGQU*D", std::nullopt, "base64 decode failed: Invalid symbol 42, offset 10."},
        {"QUJD*", std::nullopt, "base64 decode failed: Invalid symbol 42, offset 4."},
        {"QUJDQ*=", std::nullopt, "base64 decode failed: Invalid symbol 42, offset 5."},
        {"QU*D===", std::nullopt, "base64 decode failed: Invalid symbol 61, offset 4."},
        {"QUJDREVGR0hJSktMTQ==", "ABCDEFGHIJKLM", ""},
    };
    for (const auto& c : cases) {
        // From a view into a new buffer, and in place in the text's own.
        for (bool in_place : {false, true}) {
            auto r = in_place ? decode_base64_payload(std::string(c.text)) : decode_base64_payload(c.text);
            if (c.bytes) {
                ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
                EXPECT_EQ(*r, *c.bytes) << c.text;
            } else {
                ASSERT_FALSE(r.has_value()) << c.text;
                EXPECT_EQ(r.error(), c.error) << c.text;
            }
        }
    }
}

// The marker is found by its comma: other commas before it, a stem without
// its comma, and a comma at the very start.
TEST(SignedFiles, DataUrlMarkerAmongOtherCommas) {
    EXPECT_EQ(strip_data_url_prefix("data:a,b;base64,QUJD"), "QUJD");
    EXPECT_EQ(strip_data_url_prefix(",ase64,QUJD"), ",ase64,QUJD");
    EXPECT_EQ(strip_data_url_prefix("base64 QUJD,"), "base64 QUJD,");
    EXPECT_EQ(strip_data_url_prefix("xbase64,"), "");
    EXPECT_EQ(strip_data_url_prefix("QUJDbase64"), "QUJDbase64");
}

TEST(SignedFiles, DataUrlPrefixAndLabels) {
    EXPECT_EQ(strip_data_url_prefix("data:image/png;base64,  QUJD  "), "QUJD");
    EXPECT_EQ(strip_data_url_prefix("QUJD"), "QUJD");
    EXPECT_EQ(strip_data_url_prefix("abc base64,base64,QUJD"), "base64,QUJD");
    EXPECT_EQ(strip_data_url_prefix("\u00a0QUJD\u3000\u2003"), "QUJD");  // Unicode white space too
    EXPECT_EQ(strip_data_url_prefix("\u3000\u00e9\u00a0"), "\u00e9");

    EXPECT_EQ(sign_method_label("dsc"), "DSC Token");
    EXPECT_EQ(sign_method_label("image_dsc"), "Image + DSC");
    EXPECT_EQ(sign_method_label("image_only"), "Image");
    for (const char* other : {"DSC", "image", "IMAGE_ONLY", ""}) EXPECT_EQ(sign_method_label(other), "Unknown");
}

TEST(SignedFiles, PageCountIsTheLargestPageComparedUnsigned) {
    auto boxes = [](std::initializer_list<uint32_t> pages) {
        std::vector<SignatureBox> out;
        for (auto p : pages) out.push_back(SignatureBox{.page = p});
        return out;
    };
    EXPECT_EQ(page_count(boxes({3, 1, 7})), 7);
    EXPECT_EQ(page_count(boxes({})), 1);
    EXPECT_EQ(page_count(boxes({0})), 0);
    EXPECT_EQ(page_count(boxes({2, 0xFFFFFFFFu})), -1);  // same 32 bits, read signed
}

TEST(SignedFiles, StampIsUtcWhateverTheLocalZone) {
    const char* old = std::getenv("TZ");
    setenv("TZ", "Etc/GMT-5", 1);  // five hours ahead of UTC
    tzset();
    // 2026-01-02 01:30:00 at +05:00 is 2026-01-01 20:30:00 UTC.
    const auto t = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1} + std::chrono::hours(20) +
                   std::chrono::minutes(30);
    EXPECT_EQ(file_timestamp(t), "20260101_203000");
    EXPECT_EQ(file_timestamp(std::chrono::sys_days{std::chrono::year{2026} / 12 / 11} + std::chrono::hours(18) +
                             std::chrono::minutes(25) + std::chrono::seconds(3)),
              "20261211_182503");
    if (old) setenv("TZ", old, 1);
    else unsetenv("TZ");
    tzset();
}

TEST(SignedFiles, ATakenNameGetsANumberAndTheEarlierFileStays) {
    char tmpl[] = "/tmp/sealdesk-names-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    struct Case {
        const char* name;
        std::vector<const char*> expected;
    };
    const Case cases[] = {
        {"doc_20260101_000000_signed.pdf",
         {"doc_20260101_000000_signed.pdf", "doc_20260101_000000_signed-1.pdf", "doc_20260101_000000_signed-2.pdf"}},
        {"scan", {"scan", "scan-1", "scan-2"}},
        {".hidden", {".hidden", ".hidden-1", ".hidden-2"}},
    };
    for (const auto& c : cases) {
        for (size_t i = 0; i < c.expected.size(); ++i) {
            auto p = write_new_file(dir, c.name, "copy " + std::to_string(i));
            ASSERT_TRUE(p.has_value()) << p.error();
            EXPECT_EQ(p->filename(), c.expected[i]);
        }
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(read_file(dir / c.expected[i]), "copy " + std::to_string(i));
    }
    // Every file took its name: no hidden file of a write is left beside them.
    size_t names = 0;
    for (const auto& c : cases) names += c.expected.size();
    EXPECT_EQ(files_in(dir).size(), names);
    // A folder that is a plain file: the OS error comes back and nothing is left.
    write_file(dir / "blocked", "x");
    auto p = write_new_file(dir / "blocked", "a.pdf", "data");
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().find("Not a directory"), std::string::npos) << p.error();
    fs::remove_all(dir);
}

// Writers racing for one name each get a name of their own, holding their
// whole document: taking a free name is one step, never a check and a write.
TEST(SignedFiles, WritersRacingForOneNameNeverShareOne) {
    char tmpl[] = "/tmp/sealdesk-race-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    constexpr int kWriters = 8;
    std::vector<std::string> bodies(kWriters);
    for (int i = 0; i < kWriters; ++i) bodies[i] = std::string(1 << 20, static_cast<char>('a' + i));
    std::vector<std::expected<fs::path, std::string>> got(kWriters, std::unexpected(std::string("not run")));
    {
        std::vector<std::jthread> writers;
        for (int i = 0; i < kWriters; ++i)
            writers.emplace_back([&, i] { got[i] = write_new_file(dir, "same_signed.pdf", bodies[i]); });
    }
    std::vector<std::string> names;
    for (int i = 0; i < kWriters; ++i) {
        ASSERT_TRUE(got[i].has_value()) << got[i].error();
        EXPECT_EQ(read_file(*got[i]), bodies[i]) << *got[i];
        names.push_back(got[i]->filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"same_signed.pdf"};
    for (int n = 1; n < kWriters; ++n) expected.push_back("same_signed-" + std::to_string(n) + ".pdf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(files_in(dir).size(), static_cast<size_t>(kWriters));
    fs::remove_all(dir);
}

// A write killed half-way leaves ".partial-<pid>-<n>" behind: removed once its
// process has ended. A live process's file, other names, links (and what they
// point at), folders and anything below a folder stay.
TEST(SignedFiles, PartialsOfEndedProcessesAreRemoved) {
    char tmpl[] = "/tmp/sealdesk-partials-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string dead = ".partial-" + std::to_string(ended);
    const std::string live = ".partial-" + std::to_string(getpid());

    write_file(dir / (dead + "-0"), "half");
    const std::vector<std::string> kept_files = {live + "-1", dead + "-2.zip", dead + "-", dead + "-x3",
                                                 dead + "-4-5", "partial-" + std::to_string(ended) + "-6"};
    for (const auto& name : kept_files) write_file(dir / name, "kept");
    fs::create_directory(dir / (dead + "-7"));
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / (dead + "-8"), "kept");
    write_file(dir / "sub" / "target", "kept");
    fs::create_symlink(dir / "sub" / "target", dir / (dead + "-9"));

    EXPECT_EQ(platform::remove_dead_partials(dir), 1u);
    std::vector<std::string> left;
    for (const auto& p : files_in(dir)) left.push_back(p.filename().string());
    std::vector<std::string> expected = kept_files;
    for (const char* n : {"-7", "-9"}) expected.push_back(dead + n);
    expected.push_back("sub");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(read_file(dir / "sub" / "target"), "kept");
    EXPECT_TRUE(fs::exists(dir / "sub" / (dead + "-8")));
    // A folder that is not there is no failure.
    EXPECT_EQ(platform::remove_dead_partials(dir / "missing"), 0u);
    fs::remove_all(dir);
}
