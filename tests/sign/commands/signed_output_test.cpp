// Writing signed files: names that are never reused, and the clearing of unfinished files.
#include "harness.hpp"

#include "sign/signed_output.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

using namespace sealdesk;
using namespace sealdesk::sign;
using namespace sealdesk::test;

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
