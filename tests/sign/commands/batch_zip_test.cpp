// finalize_batch_zip: the archive checked by unzip and zipinfo, the history
// by sqlite3.
#include "harness.hpp"

#include <sys/resource.h>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <regex>
#include <set>
#include <sstream>

using namespace sealdesk::test;

namespace {

// Exercises the finalize_batch_zip command through the CommandTest harness. signed_file sets up a
// signed file on disk with its history row, and finalize runs the command and returns its reply.
// The tests then check the archive with unzip and zipinfo and the history with sqlite3. They also
// check which single files were deleted or kept, and what the log, reply and not_archived list
// name. Some cases rebuild the fixture, break the database, or set resource limits, and restore
// them before asserting.
class BatchZip : public CommandTest {
protected:
    // A signed single file and its history row; the row's id.
    int signed_file(const fs::path& p, int user, const std::string& content) {
        fs::create_directories(p.parent_path());
        write_file(p, content);
        // The row has a fixed sign method and page count; RETURNING gives the new id without a
        // second query.
        auto rows = sql("INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at) "
                        "VALUES (" + std::to_string(user) + ", 't', '" + p.string() +
                        "', 'Image', 1, '2026-01-01T00:00:00+00:00') RETURNING id");
        return rows.at(0)["id"].get<int>();
    }
    json finalize(const json& payload) {
        // EXPECT rather than ASSERT lets a test go on to check the reply.
        auto r = call("finalize_batch_zip", {{"payload", payload}});
        EXPECT_TRUE(r.ok) << r.text;
        return r.value();
    }
};

}  // namespace

TEST_F(BatchZip, ThreeFilesOneMissing) {
    const int user = add_user("b@example.com");
    const fs::path first = signed_dir() / "a.pdf";
    const fs::path nested = signed_dir() / "sub" / "a.pdf";  // same name, not directly in the folder
    const fs::path missing = signed_dir() / "gone.pdf";
    const int id1 = signed_file(first, user, "first document");
    const int id2 = signed_file(nested, user, "second document");
    const int id3 = signed_file(missing, user, "vanished");
    fs::remove(missing);

    // The paths come in the order first, missing, nested, and the ids include the missing file's
    // row.
    const auto reply = finalize({{"batch_title", "  Q3: Invoices / March  "},
                                 {"signed_paths", {first, missing, nested}},
                                 {"sign_method", "image_only"},
                                 {"user_id", user},
                                 {"temp_document_ids", {id1, id2, id3}}});
    ASSERT_EQ(reply["success"], true) << reply;
    // The count is of files archived (2), not of paths given (3).
    EXPECT_EQ(reply["message"], "Batch of 2 PDFs zipped");
    EXPECT_EQ(reply["file_count"], 2);
    const fs::path zip = reply["zip_path"].get<std::string>();
    EXPECT_EQ(zip.parent_path(), signed_dir());
    // The title's outer spaces are trimmed and ":" and "/" each become "_", giving "Q3_ Invoices _
    // March". Then come "_", eight date digits, "_" and six time digits.
    EXPECT_TRUE(std::regex_match(zip.filename().string(), std::regex(R"(Q3_ Invoices _ March_\d{8}_\d{6}\.zip)")))
        << zip;

    int status = -1;
    run("unzip -tq " + shell_quote(zip.string()) + " >/dev/null", &status);
    EXPECT_EQ(status, 0);
    const std::string info = run("zipinfo -v " + shell_quote(zip.string()));
    std::set<std::string> names, times;
    std::istringstream listing(run("zipinfo -1 " + shell_quote(zip.string())));
    for (std::string line; std::getline(listing, line);) names.insert(line);
    // Collects every entry's DOS time; a single distinct value means all entries share one
    // timestamp.
    const std::regex modified(R"(file last modified on \(DOS date/time\):\s+(.+))");
    for (auto it = std::sregex_iterator(info.begin(), info.end(), modified); it != std::sregex_iterator(); ++it)
        times.insert((*it)[1]);
    // The second file named a.pdf becomes a-1.pdf, with the counter before the extension.
    EXPECT_EQ(names, (std::set<std::string>{"a.pdf", "a-1.pdf"}));
    EXPECT_EQ(times.size(), 1u) << info;
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = info.find(s); at != std::string::npos; at = info.find(s, at + 1)) ++n;
        return n;
    };
    // Counts exact zipinfo lines: both entries are deflated and have mode 0644.
    EXPECT_EQ(count("compression method:                             deflated"), 2u) << info;
    EXPECT_EQ(count("Unix file attributes (100644 octal):            -rw-r--r--"), 2u) << info;
    EXPECT_EQ(run("unzip -p " + shell_quote(zip.string()) + " a.pdf"), "first document");
    EXPECT_EQ(run("unzip -p " + shell_quote(zip.string()) + " a-1.pdf"), "second document");

    // Only the archived file directly in the signed-output folder is removed.
    EXPECT_FALSE(fs::exists(first));
    // It was archived but sits in a subfolder, so it stays.
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_EQ(log_lines_with("File not found, skipping: " + missing.string()).size(), 1u);
    EXPECT_EQ(log_lines_with("ZIP created at: \"" + zip.string() + "\" with 2 files").size(), 1u);

    // The three single rows, the missing file's included, are replaced by one batch row.
    const auto rows = sql("SELECT title, signed_path, sign_method, page_count, is_batch, file_count, created_at "
                          "FROM documents");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], "  Q3: Invoices / March  ");
    EXPECT_EQ(rows[0]["signed_path"], zip.string());
    // "image_only" maps to "Image", while the upper-case form in the next test maps to "Unknown",
    // so the mapping is case-sensitive.
    EXPECT_EQ(rows[0]["sign_method"], "Image");
    // A batch row has no page count, and its title keeps the untrimmed text.
    EXPECT_TRUE(rows[0]["page_count"].is_null());
    EXPECT_EQ(rows[0]["is_batch"], 1);
    EXPECT_EQ(rows[0]["file_count"], 2);
    EXPECT_TRUE(rows[0]["created_at"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(log_lines_with("Batch history record inserted").size(), 1u);
}

TEST_F(BatchZip, RowsOfAnotherUserStay) {
    const int mine = add_user("mine@example.com");
    const int theirs = add_user("theirs@example.com");
    const int my_row = signed_file(signed_dir() / "m.pdf", mine, "m");
    const int their_row = signed_file(signed_dir() / "t.pdf", theirs, "t");
    const auto reply = finalize({{"batch_title", "b"},
                                 {"signed_paths", {(signed_dir() / "m.pdf").string()}},
                                 {"sign_method", "IMAGE_ONLY"},
                                 {"user_id", mine},
                                 {"temp_document_ids", {my_row, their_row}}});
    ASSERT_EQ(reply["success"], true) << reply;
    const auto rows = sql("SELECT id, user_id, is_batch, sign_method FROM documents ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    // The other user's row survives, and later its file does too.
    EXPECT_EQ(rows[0]["id"], their_row);
    EXPECT_EQ(rows[1]["user_id"], mine);
    EXPECT_EQ(rows[1]["is_batch"], 1);
    EXPECT_EQ(rows[1]["sign_method"], "Unknown");
    EXPECT_TRUE(fs::exists(signed_dir() / "t.pdf"));
}

// When the history cannot be updated, the single files stay with the rows
// that still name them; the archive is kept and reported.
TEST_F(BatchZip, AFailedHistoryUpdateKeepsTheSingleFiles) {
    struct Case {
        const char* name;
        const char* warning;
    };
    const Case cases[] = {
        {"refused insert", "Failed to insert batch record: no batches here"},
        {"corrupt database", "DB open failed for batch record: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh home and database, so the fixture is reset by hand inside the
        // loop.
        TearDown();
        SetUp();
        const int user = add_user("f@example.com");
        const int id1 = signed_file(signed_dir() / "x.pdf", user, "x");
        const int id2 = signed_file(signed_dir() / "y.pdf", user, "y");
        if (std::string_view(c.name) == "refused insert") {
            // The trigger aborts only the batch insert, and its text shows up in the warning.
            sql("CREATE TRIGGER no_batches BEFORE INSERT ON documents WHEN NEW.is_batch = 1 "
                "BEGIN SELECT RAISE(ABORT, 'no batches here'); END");
        } else {
            // Keep a copy of the rows to look at afterwards, then spoil the file's header.
            fs::copy_file(database(), home() / "rows.db");
            // dd with conv=notrunc overwrites the start and keeps the size, so the file exists but
            // cannot be opened as a database.
            run("printf 'this is no database at all' | dd of=" + shell_quote(database().string()) +
                " conv=notrunc status=none");
        }
        const auto reply = finalize({{"batch_title", "b"},
                                     {"signed_paths", {(signed_dir() / "x.pdf").string(), (signed_dir() / "y.pdf").string()}},
                                     {"sign_method", "dsc"},
                                     {"user_id", user},
                                     {"temp_document_ids", {id1, id2}}});
        // The archive still counts as a success when the history fails.
        EXPECT_EQ(reply["success"], true) << reply;
        EXPECT_EQ(reply["file_count"], 2);
        int status = -1;
        run("unzip -tq " + shell_quote(reply["zip_path"].get<std::string>()), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(log_lines_with(c.warning).size(), 1u) << log_text();
        // Every row the history lists still finds its file.
        const fs::path rows_db = std::string_view(c.name) == "refused insert" ? database() : home() / "rows.db";
        const std::string listed =
            run("sqlite3 " + shell_quote(rows_db.string()) + " 'SELECT signed_path FROM documents ORDER BY id'");
        EXPECT_EQ(listed, (signed_dir() / "x.pdf").string() + "\n" + (signed_dir() / "y.pdf").string() + "\n");
        EXPECT_EQ(read_file(signed_dir() / "x.pdf"), "x");
        EXPECT_EQ(read_file(signed_dir() / "y.pdf"), "y");
    }
}

TEST_F(BatchZip, WithoutUserFilesGoAndNoDatabaseIsOpened) {
    const fs::path outside = home() / "elsewhere.pdf";
    write_file(outside, "kept outside");
    fs::create_directories(signed_dir());
    write_file(signed_dir() / "one.pdf", "1");
    // A link in the folder to a file outside it: archived, never followed for deletion.
    fs::create_symlink(outside, signed_dir() / "link.pdf");
    // The paths are one file in the folder, one outside it, a link in the folder, and the home
    // folder itself. With no user_id the history is never touched.
    const auto reply = finalize({{"batch_title", ""},
                                 {"signed_paths", {(signed_dir() / "one.pdf").string(), outside.string(),
                                                   (signed_dir() / "link.pdf").string(), home().string()}},
                                 {"sign_method", "dsc"},
                                 {"temp_document_ids", json::array()}});
    ASSERT_EQ(reply["success"], true) << reply;
    // Three regular files are archived; the folder is refused.
    EXPECT_EQ(reply["file_count"], 3);
    // An empty title leaves the name to start with the "_" before the stamp.
    EXPECT_TRUE(fs::path(reply["zip_path"].get<std::string>()).filename().string().starts_with("_"));
    EXPECT_FALSE(fs::exists(signed_dir() / "one.pdf"));
    // The file outside the signed folder is archived but not deleted.
    EXPECT_EQ(read_file(outside), "kept outside");
    EXPECT_TRUE(fs::is_symlink(signed_dir() / "link.pdf"));
    EXPECT_EQ(reply["not_archived"], json::array({home().string() + " is a folder: not archived"}));
    EXPECT_FALSE(fs::exists(database()));
}

TEST_F(BatchZip, EmptyListAndUncreatableArchive) {
    // The exact text pins every reply field and its order. An empty list stops before any folder
    // is made.
    auto empty = call("finalize_batch_zip", {{"payload", {{"batch_title", "b"}, {"signed_paths", json::array()},
                                                          {"sign_method", "dsc"}, {"temp_document_ids", json::array()}}}});
    EXPECT_EQ(empty.text, R"({"success":false,"message":"No files to zip","zip_path":null,"file_count":0,"single_files_kept":false,"kept_why":"","not_archived":[]})");
    EXPECT_FALSE(fs::exists(signed_dir()));

    const fs::path single = home() / "s.pdf";
    write_file(single, "s");
    fs::create_directories(signed_dir().parent_path());
    // A regular file where the folder should be makes archive creation fail with ENOTDIR.
    write_file(signed_dir(), "not a folder");
    auto blocked = finalize({{"batch_title", "b"}, {"signed_paths", {single.string()}}, {"sign_method", "dsc"},
                             {"temp_document_ids", json::array()}});
    EXPECT_EQ(blocked["success"], false);
    EXPECT_TRUE(blocked["message"].get<std::string>().starts_with("Failed to create ZIP file: Not a directory"));
    EXPECT_TRUE(blocked["zip_path"].is_null());
    // The input file stays when no archive could be made.
    EXPECT_TRUE(fs::exists(single));
}

TEST_F(BatchZip, SameTitleInTheSameSecondGetsANewArchive) {
    fs::create_directories(signed_dir());
    std::vector<fs::path> earlier;
    const auto now = std::chrono::system_clock::now();
    // Takes the name batch_<stamp>.zip for each of the next ten seconds, with the stamp in UTC.
    // Whatever second the command stamps within that window, its first name is taken.
    for (int s = 0; s < 10; ++s) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        earlier.push_back(signed_dir() / (std::string("batch_") + stamp + ".zip"));
        write_file(earlier.back(), "earlier archive");
    }
    write_file(home() / "p.pdf", "p");
    const auto reply = finalize({{"batch_title", "batch"}, {"signed_paths", {(home() / "p.pdf").string()}},
                                 {"sign_method", "dsc"}, {"temp_document_ids", json::array()}});
    ASSERT_EQ(reply["success"], true) << reply;
    // The clash is resolved with a "-1" suffix, and none of the earlier archives is overwritten.
    EXPECT_TRUE(reply["zip_path"].get<std::string>().ends_with("-1.zip")) << reply;
    for (const auto& p : earlier) EXPECT_EQ(read_file(p), "earlier archive");
}

TEST_F(BatchZip, PayloadIsReadStrictly) {
    // A positional array needs all five fields; four are refused with the reader's length message.
    auto four = call("finalize_batch_zip", {{"payload", json::array({"t", json::array(), "dsc", nullptr})}});
    EXPECT_FALSE(four.ok);
    EXPECT_EQ(four.text, "invalid args `payload` for command `finalize_batch_zip`: invalid length 4, expected struct "
                         "FinalizeBatchRequest with 5 elements");
    auto no_ids = call("finalize_batch_zip",
                       {{"payload", {{"batch_title", "t"}, {"signed_paths", json::array()}, {"sign_method", "dsc"}}}});
    // temp_document_ids is required, while user_id may be left out, as the test without a user
    // shows.
    EXPECT_EQ(no_ids.text, "invalid args `payload` for command `finalize_batch_zip`: missing field `temp_document_ids`");
}

// A FIFO and a device among the paths: neither blocks nor grows memory; only
// the regular file goes into the archive, and the others are named.
TEST_F(BatchZip, OnlyRegularFilesAreArchived) {
    fs::create_directories(signed_dir());
    const fs::path fifo = signed_dir() / "pipe.pdf";
    // Reading a FIFO with no writer would block, and /dev/zero never ends; the command must refuse
    // both without reading.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(signed_dir() / "real.pdf", "real");
    const auto reply = finalize({{"batch_title", "b"},
                                 {"signed_paths", {fifo.string(), "/dev/zero", (signed_dir() / "real.pdf").string()}},
                                 {"sign_method", "dsc"},
                                 {"temp_document_ids", json::array()}});
    ASSERT_EQ(reply["success"], true) << reply;
    EXPECT_EQ(reply["file_count"], 1);
    const json refused = {fifo.string() + " is not a regular file: not archived",
                          "/dev/zero is not a regular file: not archived"};
    EXPECT_EQ(reply["not_archived"], refused);
    // The message joins the refusals after the count with "; ".
    EXPECT_EQ(reply["message"], "Batch of 1 PDFs zipped; " + refused[0].get<std::string>() + "; " +
                                    refused[1].get<std::string>());
    EXPECT_EQ(run("zipinfo -1 " + shell_quote(reply["zip_path"].get<std::string>())), "real.pdf\n");
    // The refused FIFO is left in place.
    EXPECT_TRUE(fs::is_fifo(fifo));
}

namespace {

// Peak resident memory of this process so far, in bytes.
size_t peak_memory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace

// Six incompressible 8 MB files: the archive goes to disk as it is written,
// so the command never holds more than about one document.
TEST_F(BatchZip, TheArchiveIsStreamedToDisk) {
    fs::create_directories(signed_dir());
    json paths = json::array();
    for (int i = 0; i < 6; ++i) {
        const fs::path p = signed_dir() / ("doc" + std::to_string(i) + ".pdf");
        // Random data cannot be deflated, so 6 × 8 MiB gives 48 MiB of archive.
        run("head -c 8M /dev/urandom > " + shell_quote(p.string()));
        paths.push_back(p.string());
    }
    const size_t before = peak_memory();
    const auto reply = finalize({{"batch_title", "big"}, {"signed_paths", paths}, {"sign_method", "dsc"},
                                 {"temp_document_ids", json::array()}});
    ASSERT_EQ(reply["success"], true) << reply;
    // VmHWM is a high-water mark, so this is how far the peak rose beyond what the process had
    // already used.
    const size_t grown = peak_memory() - before;
#ifndef __SANITIZE_ADDRESS__  // the address sanitizer's quarantine keeps freed buffers resident
    // 32 MiB is less than the 48 MiB of data, so the archive cannot have been held whole in
    // memory.
    EXPECT_LT(grown, 32u << 20) << "peak memory grew by " << grown << " bytes";
#else
    (void)grown;
#endif
    // A size above 48 MiB shows that all six documents were stored.
    EXPECT_GT(fs::file_size(reply["zip_path"].get<std::string>()), 48u << 20);
    int status = -1;
    run("unzip -tq " + shell_quote(reply["zip_path"].get<std::string>()), &status);
    EXPECT_EQ(status, 0);
}

// A write that fails half way (the file size limit stands in for a full disk)
// leaves no archive behind and deletes nothing.
TEST_F(BatchZip, AFailedArchiveIsRemoved) {
    fs::create_directories(signed_dir());
    json paths = json::array();
    for (int i = 0; i < 2; ++i) {
        const fs::path p = signed_dir() / ("doc" + std::to_string(i) + ".pdf");
        // Two 300 KiB random files make about 600 KiB of archive, more than the 400 KiB limit.
        run("head -c 300K /dev/urandom > " + shell_quote(p.string()));
        paths.push_back(p.string());
    }
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") and does
    // not kill the test.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = 400 << 10;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto reply = finalize({{"batch_title", "full"}, {"signed_paths", paths}, {"sign_method", "dsc"},
                                 {"temp_document_ids", json::array()}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(reply["success"], false) << reply;
    EXPECT_TRUE(reply["message"].get<std::string>().starts_with("Failed to finalize ZIP: File too large")) << reply;
    EXPECT_TRUE(reply["zip_path"].is_null());
    // Nothing of the archive stays, its temporary file included.
    EXPECT_EQ(run("ls -A " + shell_quote(signed_dir().string())), "doc0.pdf\ndoc1.pdf\n");
    // The input is left whole: 300 KiB, the size it was written with.
    EXPECT_EQ(fs::file_size(paths[0].get<std::string>()), 300u << 10);
}
