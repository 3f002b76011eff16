// The history listing, deletion and count through the dispatcher, on rows
// seeded with the sqlite3 tool (including values of the wrong kind).
#include "history/test_support.hpp"

using namespace testsupport;

namespace {

// Two users: rows of other_ must never show in user_'s listing or count.
class History : public IsolatedHome {
protected:
    void SetUp() override {
        IsolatedHome::SetUp();
        user_ = add_user("h@x");
        other_ = add_user("o@x");
    }
    // Inserts a row; `values` lists title, signed_path, sign_method, page_count,
    // created_at, is_batch, file_count as SQL literals.
    int64_t add_doc(int64_t user, const std::string& values) {
        // The values are spliced into the SQL text, so callers pass quoted literals. max(id) then
        // gives the new row's id, and stoll stops at the newline that sql() appends.
        sql("INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at, is_batch, "
            "file_count) VALUES (" + std::to_string(user) + ", " + values + ")");
        return std::stoll(sql("SELECT max(id) FROM documents"));
    }
    // Returns the titles in reply order and checks that total_count equals the number of documents
    // returned.
    std::vector<std::string> titles(const std::string& args) {
        auto r = call("list_documents", args).value();
        std::vector<std::string> out;
        for (auto& d : r["documents"]) out.push_back(d["title"]);
        EXPECT_EQ(r["total_count"], out.size());
        return out;
    }
    std::string uid() const { return std::to_string(user_); }
    int64_t user_ = 0, other_ = 0;
};

}  // namespace

TEST_F(History, SearchUsesLikeAsSentNewestFirst) {
    const char* rows[][2] = {
        {"Invoice March", "2024-03-01T10:00:00+00:00"}, {"invoice_2", "2024-03-02T10:00:00+00:00"},
        {"Contract", "2024-01-05T10:00:00+00:00"},      {"100% done", "2024-02-01T10:00:00+00:00"},
        {"Ärger", "2024-02-02T10:00:00+00:00"},         {"ärger", "2024-02-03T10:00:00+00:00"},
        {"", "2023-12-31T10:00:00+00:00"},
    };
    for (auto& r : rows) add_doc(user_, "'" + std::string(r[0]) + "', '/nowhere', 'Image', 1, '" + r[1] + "', 0, 1");
    add_doc(other_, "'Invoice of another user', '/nowhere', 'Image', 1, '2025-01-01T00:00:00+00:00', 0, 1");

    using V = std::vector<std::string>;
    // Newest first by created_at: March 2, March 1, then February 3, 2 and 1, January, and the
    // empty title from 2023. The other user's 2025 row would lead if it were not filtered out.
    const V all = {"invoice_2", "Invoice March", "ärger", "Ärger", "100% done", "Contract", ""};
    struct Case {
        std::string args;
        V expected;
    };
    const std::string u = "\"userId\":" + uid();
    // The search is a LIKE pattern as sent. '%' matches every title, the empty one too, while '_'
    // needs one character and so drops it. 'e_2' matches "invoice_2" because '_' matches any
    // single character, including itself. '0%d' spans "0% d" in "100% done". A quoted SQL fragment
    // is matched as plain text and finds nothing.
    const Case cases[] = {
        {"{" + u + "}", all},
        {"{" + u + ",\"search\":null}", all},
        {"{" + u + ",\"search\":\"\"}", all},
        {"{" + u + ",\"search\":\"%\"}", all},
        {"{" + u + ",\"search\":\"_\"}", {"invoice_2", "Invoice March", "ärger", "Ärger", "100% done", "Contract"}},
        {"{" + u + ",\"search\":\"INV\"}", {"invoice_2", "Invoice March"}},  // ASCII letters ignore case
        {"{" + u + ",\"search\":\"ä\"}", {"ärger"}},                         // other letters do not
        {"{" + u + ",\"search\":\"e_2\"}", {"invoice_2"}},
        {"{" + u + ",\"search\":\" \"}", {"Invoice March", "100% done"}},  // not trimmed
        {"{" + u + ",\"search\":\"0%d\"}", {"100% done"}},
        {"{" + u + ",\"search\":\"x' OR '1'='1\"}", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(titles(c.args), c.expected) << c.args;

    // A user without rows.
    EXPECT_EQ(call("list_documents", R"({"userId":999})").text,
              R"({"success":true,"message":"","documents":[],"total_count":0})");
}

TEST_F(History, RowsAreReadByStoredTypeAndFilesLookedUp) {
    const fs::path file = home_ / "Documents" / "a_signed.pdf";
    write_file(file, "%PDF");
    fs::create_directories(home_ / "folder.zip");
    fs::create_symlink(home_ / "gone", home_ / "dangling.pdf");
    const std::string f = "'" + file.string() + "'";
    // Values of the wrong kind: a BLOB stays a BLOB in a TEXT column, 'abc' stays text in an INTEGER one.
    const std::pair<std::string, std::string> rows[] = {
        {"'single', " + f + ", 'Image', 3, '2024-01-09T00:00:00+00:00', 0, 1",
         R"({"title":"single","page_count":3,"is_batch":false,"file_count":1,"file_exists":true})"},
        {"'batch', '" + (home_ / "folder.zip").string() + "', 'DSC Token', NULL, '2024-01-08T00:00:00+00:00', 1, 4",
         R"({"title":"batch","page_count":null,"is_batch":true,"file_count":4,"file_exists":true})"},
        {"'moved', '" + (home_ / "gone.pdf").string() + "', 'Image', 'abc', '2024-01-07T00:00:00+00:00', 2, 'x'",
         R"({"title":"moved","page_count":null,"is_batch":true,"file_count":1,"file_exists":false})"},
        {"'link', '" + (home_ / "dangling.pdf").string() +
             "', 'Image', 3.5, '2024-01-06T00:00:00+00:00', 'yes', 5000000000",
         R"({"title":"link","page_count":null,"is_batch":false,"file_count":1,"file_exists":false})"},
        {"'big', " + f + ", 'Image', 5000000000, '2024-01-05T00:00:00+00:00', 0, -1",
         R"({"title":"big","page_count":null,"is_batch":false,"file_count":-1,"file_exists":true})"},
        // Required columns of another kind: the row is left out.
        {"X'41', " + f + ", 'Image', 1, '2024-01-04T00:00:00+00:00', 0, 1", ""},
        {"'blob path', X'2f', 'Image', 1, '2024-01-03T00:00:00+00:00', 0, 1", ""},
        {"'blob method', " + f + ", X'00', 1, '2024-01-02T00:00:00+00:00', 0, 1", ""},
        {"'blob time', " + f + ", 'Image', 1, X'32', 0, 1", ""},
    };
    // created_at falls by one day per row, so newest-first order equals insertion order. In
    // page_count, NULL, 'abc', 3.5 or 5000000000 each read as null. is_batch is true for 1 and 2
    // and false for 'yes'. file_count 'x' or 5000000000 reads as 1, while -1 stays. A folder
    // counts as existing, but a missing file or a dangling link does not.
    for (auto& [values, _] : rows) add_doc(user_, values);

    auto r = call("list_documents", "{\"userId\":" + uid() + "}").value();
    ASSERT_TRUE(r["success"]);
    std::vector<json> expected;
    for (auto& [_, e] : rows)
        if (!e.empty()) expected.push_back(json::parse(e));
    // The four rows with a BLOB in title, signed_path, sign_method or created_at are dropped,
    // leaving five.
    ASSERT_EQ(r["documents"].size(), expected.size()) << r;
    for (size_t i = 0; i < expected.size(); ++i)
        for (auto& [k, v] : expected[i].items()) EXPECT_EQ(r["documents"][i][k], v) << i << " " << k;

    // The record's keys in their order, as the page receives it.
    const std::string text = call("list_documents", "{\"userId\":" + uid() + ",\"search\":\"single\"}").text;
    // Exact reply text: the keys come in this order, and the id is 1 because 'single' was the
    // first row inserted.
    EXPECT_EQ(text, R"({"success":true,"message":"","documents":[{"id":1,"title":"single","signed_path":")" +
                        file.string() +
                        R"(","sign_method":"Image","page_count":3,"created_at":"2024-01-09T00:00:00+00:00","is_batch":false,"file_count":1,"file_exists":true}],"total_count":1})");
}

TEST_F(History, FileExistsAgreesWithTestDashEInABusyFolder) {
    // Enough rows in one folder for it to be listed once instead of asked per path.
    const fs::path dir = home_ / "Signed";
    fs::create_directories(dir / "sub");
    write_file(home_ / "target.pdf", "t");
    fs::create_symlink(home_ / "target.pdf", dir / "link.pdf");
    fs::create_symlink(home_ / "missing-target.pdf", dir / "dangling.pdf");
    // The paths cover a folder, a link to an existing file, a dangling link, a route through
    // sub/.., a doubled slash and a folder with a trailing slash. Of the 40 doc_ files, only those
    // with odd i exist.
    std::vector<std::string> paths = {(dir / "sub").string(), (dir / "link.pdf").string(),
                                      (dir / "dangling.pdf").string(), (dir / "sub" / ".." / "link.pdf").string(),
                                      dir.string() + "//link.pdf", (dir / "sub").string() + "/"};
    for (int i = 0; i < 40; ++i) {
        const fs::path p = dir / ("doc_" + std::to_string(i) + ".pdf");
        if (i % 2) write_file(p, "x");
        paths.push_back(p.string());
    }
    for (size_t i = 0; i < paths.size(); ++i)
        add_doc(user_, "'" + std::to_string(i) + "', " + quote(paths[i]) + ", 'Image', 1, '2024-01-01T00:00:00+00:00', 0, 1");
    auto r = call("list_documents", "{\"userId\":" + uid() + "}").value();
    ASSERT_EQ(r["documents"].size(), paths.size());
    for (auto& d : r["documents"]) {
        const std::string p = d["signed_path"];
        // test -e follows symbolic links and resolves '..' and repeated slashes. file_exists must
        // therefore be true for link.pdf and its other spellings and false for dangling.pdf.
        EXPECT_EQ(d["file_exists"], sh("test -e " + quote(p)).rc == 0) << p;
    }
}

TEST_F(History, ManyRowsOnOneShortNamedFileAllExist) {
    // A folder whose names fit in a string's inline buffer (".", "..", "a.pdf"),
    // with enough rows on it for the folder to be listed once.
    const fs::path file = home_ / "S" / "a.pdf";
    write_file(file, "x");
    // The recursive CTE yields i from 1 to 40, one row each titled doc1 to doc40 on the same file.
    // is_batch and file_count are left to the table's defaults.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO documents (user_id, title, signed_path, sign_method, page_count, created_at) "
        "SELECT " + uid() + ", 'doc' || i, " + quote(file.string()) + ", 'Image', 1, '2024-01-01T00:00:00+00:00' FROM n");
    // All 40 rows point at the one existing file, so each must report file_exists true.
    auto r = call("list_documents", "{\"userId\":" + uid() + "}").value();
    ASSERT_EQ(r["documents"].size(), 40u) << r;
    for (auto& d : r["documents"]) EXPECT_EQ(d["file_exists"], true) << d["title"];
}

TEST_F(History, DeleteRemovesTheRowThenOnlyTheUsersOwnRegularFile) {
    const fs::path kept = home_ / "kept.pdf", removed = home_ / "removed.pdf", folder = home_ / "batch.zip",
                   fifo = home_ / "fifo.pdf", link = home_ / "link.pdf";
    write_file(kept, "k");
    write_file(removed, "r");
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(kept, link);
    auto row = [&](const fs::path& p) {
        return add_doc(user_, "'t', '" + p.string() + "', 'Image', 1, '2024-01-01T00:00:00+00:00', 0, 1");
    };
    // Sends the id and the flag as JSON booleans and returns the reply text for exact comparison.
    auto del = [](int64_t id, bool file) {
        return call("delete_document",
                    "{\"documentId\":" + std::to_string(id) + ",\"deleteFile\":" + (file ? "true" : "false") + "}")
            .text;
    };
    const std::string ok = R"({"success":true,"message":"Document deleted successfully","file_kept":false,"kept_why":""})";
    const std::string not_found = R"({"success":false,"message":"Document not found","file_kept":false,"kept_why":""})";
    auto kept_reply = [](const std::string& why) {
        return nlohmann::ordered_json{{"success", true},
                              {"message", "Document deleted successfully; its file was not deleted: " + why},
                              {"file_kept", true},
                              {"kept_why", why}}
            .dump();
    };

    // deleteFile false keeps the file, true removes a regular file, and a path that is already
    // missing still gives the plain success reply.
    EXPECT_EQ(del(row(kept), false), ok);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(del(row(removed), true), ok);
    EXPECT_FALSE(fs::exists(removed));
    EXPECT_EQ(del(row(home_ / "already-gone.pdf"), true), ok);  // only a warning
    // Anything but the user's own regular file stays, and the reply says what it is.
    EXPECT_EQ(del(row(folder), true), kept_reply(folder.string() + " is a folder"));
    EXPECT_EQ(del(row(fifo), true), kept_reply(fifo.string() + " is not a regular file"));
    EXPECT_EQ(del(row(link), true), kept_reply(link.string() + " is a symbolic link"));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(sql("SELECT count(*) FROM documents"), "0\n");

    // An id no row has, with and without the file flag; the kept file stays.
    const int64_t last = row(kept);
    // last + 1 has no row, so both flags give the not-found reply and no file is touched.
    EXPECT_EQ(del(last + 1, true), not_found);
    EXPECT_EQ(del(last + 1, false), not_found);
    EXPECT_EQ(del(last, false), ok);
    EXPECT_TRUE(fs::exists(kept));

    // A fractional id, or a flag sent as text, is rejected rather than converted.
    EXPECT_FALSE(call("delete_document", R"({"documentId":1.5,"deleteFile":true})").ok);
    EXPECT_FALSE(call("delete_document", R"({"documentId":1,"deleteFile":"true"})").ok);
}

TEST_F(History, CountIsABareIntegerAndZeroOnAnyFailure) {
    EXPECT_EQ(call("get_document_count", "{\"userId\":" + uid() + "}").text, "0");
    add_doc(user_, "'a', '/x', 'Image', 1, '2024-01-01T00:00:00+00:00', 0, 1");
    add_doc(user_, "'batch', '/x.zip', 'Image', NULL, '2024-01-02T00:00:00+00:00', 1, 7");
    add_doc(other_, "'b', '/y', 'Image', 1, '2024-01-01T00:00:00+00:00', 0, 1");
    // The count is of rows, not files: the batch row with file_count 7 counts once, and the other
    // user's row does not count at all.
    EXPECT_EQ(call("get_document_count", "{\"userId\":" + uid() + "}").text, "2");

    write_file(home_ / "blocked", "");
    setenv("XDG_DATA_HOME", (home_ / "blocked").c_str(), 1);
    // On a database failure the count is still a bare 0. Listing reports success false, a
    // "Database error: " message and an empty array, and deletion answers with the same message
    // prefix.
    EXPECT_EQ(call("get_document_count", "{\"userId\":" + uid() + "}").text, "0");
    auto l = call("list_documents", "{\"userId\":" + uid() + "}").value();
    EXPECT_FALSE(l["success"]);
    EXPECT_TRUE(l["message"].get<std::string>().starts_with("Database error: "));
    EXPECT_EQ(l["documents"], json::array());
    EXPECT_TRUE(call("delete_document", R"({"documentId":1,"deleteFile":false})")
                    .value()["message"]
                    .get<std::string>()
                    .starts_with("Database error: "));
}
