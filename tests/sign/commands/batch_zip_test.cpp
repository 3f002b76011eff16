// finalize_batch_zip: the archive checked by unzip and zipinfo, the history
// by sqlite3.
#include "harness.hpp"

#include <regex>
#include <set>
#include <sstream>

using namespace sealdesk::test;

namespace {

class BatchZip : public CommandTest {
protected:
    // A signed single file and its history row; the row's id.
    int signed_file(const fs::path& p, int user, const std::string& content) {
        fs::create_directories(p.parent_path());
        write_file(p, content);
        auto rows = sql("INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at) "
                        "VALUES (" + std::to_string(user) + ", 't', '" + p.string() +
                        "', 'Image', 1, '2026-01-01T00:00:00+00:00') RETURNING id");
        return rows.at(0)["id"].get<int>();
    }
    json finalize(const json& payload) {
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

    const auto reply = finalize({{"batch_title", "  Q3: Invoices / March  "},
                                 {"signed_paths", {first, missing, nested}},
                                 {"sign_method", "image_only"},
                                 {"user_id", user},
                                 {"temp_document_ids", {id1, id2, id3}}});
    ASSERT_EQ(reply["success"], true) << reply;
    EXPECT_EQ(reply["message"], "Batch of 2 PDFs zipped");
    EXPECT_EQ(reply["file_count"], 2);
    const fs::path zip = reply["zip_path"].get<std::string>();
    EXPECT_EQ(zip.parent_path(), signed_dir());
    EXPECT_TRUE(std::regex_match(zip.filename().string(), std::regex(R"(Q3_ Invoices _ March_\d{8}_\d{6}\.zip)")))
        << zip;

    int status = -1;
    run("unzip -tq " + shell_quote(zip.string()) + " >/dev/null", &status);
    EXPECT_EQ(status, 0);
    const std::string info = run("zipinfo -v " + shell_quote(zip.string()));
    std::set<std::string> names, times;
    std::istringstream listing(run("zipinfo -1 " + shell_quote(zip.string())));
    for (std::string line; std::getline(listing, line);) names.insert(line);
    const std::regex modified(R"(file last modified on \(DOS date/time\):\s+(.+))");
    for (auto it = std::sregex_iterator(info.begin(), info.end(), modified); it != std::sregex_iterator(); ++it)
        times.insert((*it)[1]);
    EXPECT_EQ(names, (std::set<std::string>{"a.pdf", "a-1.pdf"}));
    EXPECT_EQ(times.size(), 1u) << info;
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = info.find(s); at != std::string::npos; at = info.find(s, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("compression method:                             deflated"), 2u) << info;
    EXPECT_EQ(count("Unix file attributes (100644 octal):            -rw-r--r--"), 2u) << info;
    EXPECT_EQ(run("unzip -p " + shell_quote(zip.string()) + " a.pdf"), "first document");
    EXPECT_EQ(run("unzip -p " + shell_quote(zip.string()) + " a-1.pdf"), "second document");

    // Only the archived file directly in the signed-output folder is removed.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_EQ(log_lines_with("File not found, skipping: " + missing.string()).size(), 1u);
    EXPECT_EQ(log_lines_with("ZIP created at: \"" + zip.string() + "\" with 2 files").size(), 1u);

    const auto rows = sql("SELECT title, signed_path, sign_method, page_count, is_batch, file_count, created_at "
                          "FROM documents");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], "  Q3: Invoices / March  ");
    EXPECT_EQ(rows[0]["signed_path"], zip.string());
    EXPECT_EQ(rows[0]["sign_method"], "Image");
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
    EXPECT_EQ(rows[0]["id"], their_row);
    EXPECT_EQ(rows[1]["user_id"], mine);
    EXPECT_EQ(rows[1]["is_batch"], 1);
    EXPECT_EQ(rows[1]["sign_method"], "Unknown");
    EXPECT_TRUE(fs::exists(signed_dir() / "t.pdf"));
}

TEST_F(BatchZip, AFailedBatchRowLeavesTheSingleRows) {
    const int user = add_user("f@example.com");
    const int id1 = signed_file(signed_dir() / "x.pdf", user, "x");
    const int id2 = signed_file(signed_dir() / "y.pdf", user, "y");
    sql("CREATE TRIGGER no_batches BEFORE INSERT ON documents WHEN NEW.is_batch = 1 "
        "BEGIN SELECT RAISE(ABORT, 'no batches here'); END");
    const auto reply = finalize({{"batch_title", "b"},
                                 {"signed_paths", {(signed_dir() / "x.pdf").string(), (signed_dir() / "y.pdf").string()}},
                                 {"sign_method", "dsc"},
                                 {"user_id", user},
                                 {"temp_document_ids", {id1, id2}}});
    EXPECT_EQ(reply["success"], true) << reply;
    EXPECT_EQ(sql("SELECT id FROM documents").size(), 2u);  // the deletes were rolled back with the insert
    EXPECT_EQ(log_lines_with("Failed to insert batch record: no batches here").size(), 1u);
}

TEST_F(BatchZip, WithoutUserFilesGoAndNoDatabaseIsOpened) {
    const fs::path outside = home() / "elsewhere.pdf";
    write_file(outside, "kept outside");
    fs::create_directories(signed_dir());
    write_file(signed_dir() / "one.pdf", "1");
    // A link in the folder to a file outside it: archived, never followed for deletion.
    fs::create_symlink(outside, signed_dir() / "link.pdf");
    const auto reply = finalize({{"batch_title", ""},
                                 {"signed_paths", {(signed_dir() / "one.pdf").string(), outside.string(),
                                                   (signed_dir() / "link.pdf").string(), home().string()}},
                                 {"sign_method", "dsc"},
                                 {"temp_document_ids", json::array()}});
    ASSERT_EQ(reply["success"], true) << reply;
    EXPECT_EQ(reply["file_count"], 3);
    EXPECT_TRUE(fs::path(reply["zip_path"].get<std::string>()).filename().string().starts_with("_"));
    EXPECT_FALSE(fs::exists(signed_dir() / "one.pdf"));
    EXPECT_EQ(read_file(outside), "kept outside");
    EXPECT_TRUE(fs::is_symlink(signed_dir() / "link.pdf"));
    EXPECT_EQ(log_lines_with("Failed to read " + home().string() + ": Is a directory (os error 21)").size(), 1u);
    EXPECT_FALSE(fs::exists(database()));
}

TEST_F(BatchZip, EmptyListAndUncreatableArchive) {
    auto empty = call("finalize_batch_zip", {{"payload", {{"batch_title", "b"}, {"signed_paths", json::array()},
                                                          {"sign_method", "dsc"}, {"temp_document_ids", json::array()}}}});
    EXPECT_EQ(empty.text, R"({"success":false,"message":"No files to zip","zip_path":null,"file_count":0})");
    EXPECT_FALSE(fs::exists(signed_dir()));

    const fs::path single = home() / "s.pdf";
    write_file(single, "s");
    fs::create_directories(signed_dir().parent_path());
    write_file(signed_dir(), "not a folder");
    auto blocked = finalize({{"batch_title", "b"}, {"signed_paths", {single.string()}}, {"sign_method", "dsc"},
                             {"temp_document_ids", json::array()}});
    EXPECT_EQ(blocked["success"], false);
    EXPECT_TRUE(blocked["message"].get<std::string>().starts_with("Failed to create ZIP file: Not a directory"));
    EXPECT_TRUE(blocked["zip_path"].is_null());
    EXPECT_TRUE(fs::exists(single));
}

TEST_F(BatchZip, SameTitleInTheSameSecondGetsANewArchive) {
    fs::create_directories(signed_dir());
    std::vector<fs::path> earlier;
    const auto now = std::chrono::system_clock::now();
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
    EXPECT_TRUE(reply["zip_path"].get<std::string>().ends_with("-1.zip")) << reply;
    for (const auto& p : earlier) EXPECT_EQ(read_file(p), "earlier archive");
}

TEST_F(BatchZip, PayloadIsReadStrictly) {
    auto four = call("finalize_batch_zip", {{"payload", json::array({"t", json::array(), "dsc", nullptr})}});
    EXPECT_FALSE(four.ok);
    EXPECT_EQ(four.text, "invalid args `payload` for command `finalize_batch_zip`: invalid length 4, expected struct "
                         "FinalizeBatchRequest with 5 elements");
    auto no_ids = call("finalize_batch_zip",
                       {{"payload", {{"batch_title", "t"}, {"signed_paths", json::array()}, {"sign_method", "dsc"}}}});
    EXPECT_EQ(no_ids.text, "invalid args `payload` for command `finalize_batch_zip`: missing field `temp_document_ids`");
}
