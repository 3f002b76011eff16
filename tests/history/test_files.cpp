// read_file_as_base64 and save_file_to_folder through the dispatcher; bytes
// compared with base64(1) and cmp(1).
#include "history/test_support.hpp"

#include <sys/stat.h>

#include <set>

using namespace testsupport;

namespace {

// Fixture helpers that send JSON arguments through the real dispatcher and block until the reply
// arrives, then parse the reply text; every test also gets the private HOME set up by
// IsolatedHome.
class Files : public IsolatedHome {
protected:
    json read(const std::string& path) { return call("read_file_as_base64", json{{"filePath", path}}.dump()).value(); }
    json save(const fs::path& src, const fs::path& folder, const std::string& name) {
        return call("save_file_to_folder",
                    json{{"sourcePath", src.string()}, {"folderPath", folder.string()}, {"filename", name}}.dump())
            .value();
    }
    // Only the folder's direct children are listed, so comparing this set with an expected set
    // catches any extra file left behind, such as a leftover temporary copy.
    std::set<std::string> names(const fs::path& dir) {
        std::set<std::string> out;
        for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
};

}  // namespace

TEST_F(Files, ReadAnswersBase64AndTheFileName) {
    const fs::path pdf = home_ / "out" / "a.pdf";
    std::string bytes;
    // Because 31 is odd, i * 31 % 256 cycles through all 256 byte values, so NULs and high bytes
    // are present. 70000 = 3 * 23333 + 1, so the encoding must end with padding.
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 31 % 256);
    write_file(pdf, bytes);
    auto r = read(pdf.string());
    EXPECT_TRUE(r["success"]);
    EXPECT_EQ(r["message"], "");
    EXPECT_EQ(r["filename"], "a.pdf");
    // The -w0 option stops base64(1) from wrapping lines, so the two strings can only match if the
    // command's encoding is one unbroken line.
    EXPECT_EQ(r["base64"], sh("base64 -w0 " + quote(pdf.string())).out);

    write_file(home_ / "empty.pdf", "");
    // The raw text is compared rather than parsed JSON, which also pins the key order. An empty
    // file gives an empty base64 string, not null.
    EXPECT_EQ(call("read_file_as_base64", json{{"filePath", (home_ / "empty.pdf").string()}}.dump()).text,
              R"({"success":true,"message":"","base64":"","filename":"empty.pdf"})");
    // The empty last component adds a trailing slash, so the regular file a.pdf is opened as if it
    // were a folder, and the read fails.
    EXPECT_EQ(read((home_ / "out" / "a.pdf" / "").string())["success"], false);  // a file is not a folder

    // When the file is missing, base64 and filename are null rather than empty strings.
    EXPECT_EQ(call("read_file_as_base64", json{{"filePath", (home_ / "missing.pdf").string()}}.dump()).text,
              R"({"success":false,"message":"File not found on disk","base64":null,"filename":null})");
    EXPECT_EQ(read((home_ / "out").string())["message"], "Failed to read file: Is a directory (os error 21)");
    // A NUL is refused, not cut short to the path before it.
    EXPECT_EQ(read(pdf.string() + std::string(1, '\0') + "x")["message"],
              "Failed to read file: path contains a NUL character");
}

TEST_F(Files, SaveFindsAFreeNameAndNeverOverwrites) {
    const fs::path src = home_ / "src.bin";
    write_file(src, "signed bytes");
    // One save scenario: the names already in the folder, the requested filename, and the name the
    // save is expected to pick.
    struct Case {
        const char* label;
        std::vector<std::string> present;
        std::string filename;
        std::string saved;
    };
    // The number goes before the last dot only. A free plain name is used even if numbered names
    // exist. The empty name and ".." fall back to the stem "file". Each forbidden character,
    // including "/", becomes one underscore. Tabs and non-ASCII letters are kept.
    const Case cases[] = {
        {"free", {}, "x.pdf", "x.pdf"},
        {"taken once", {"x.pdf"}, "x.pdf", "x (1).pdf"},
        {"taken twice", {"x.pdf", "x (1).pdf"}, "x.pdf", "x (2).pdf"},
        {"gap reused", {"x (1).pdf"}, "x.pdf", "x.pdf"},
        {"no extension", {"report"}, "report", "report (1)"},
        {"last dot only", {"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        {"dot file", {".profile"}, ".profile", ".profile (1)"},
        {"trailing dot", {"a."}, "a.", "a (1)."},
        {"empty name is the folder", {}, "", "file (1)"},
        {"dot dot", {}, "..", "file (1)"},
        {"forbidden characters", {}, "a/b:c?.pdf", "a_b_c_.pdf"},
        {"all forbidden", {}, "\\/:*?\"<>|", "_________"},
        {"blank and script kept", {}, "Q3 réport\t.pdf", "Q3 réport\t.pdf"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so files written for one case cannot make a later case's
        // name look taken.
        const fs::path dir = home_ / ("case" + std::to_string(n++));
        fs::create_directories(dir);
        for (auto& p : c.present) write_file(dir / p, "old");
        auto r = save(src, dir, c.filename);
        // ASSERT ends the test here, so the lines below never read saved_path from a failed reply.
        ASSERT_TRUE(r["success"]) << c.label << " " << r;
        EXPECT_EQ(r["message"], "File saved");
        EXPECT_EQ(r["saved_path"], (dir / c.saved).string()) << c.label;
        // cmp(1) exits with 0 only when both files have identical bytes.
        EXPECT_EQ(sh("cmp " + quote(src.string()) + " " + quote((dir / c.saved).string())).rc, 0) << c.label;
        // The files that were already present still hold "old", which proves that no existing name
        // was overwritten.
        for (auto& p : c.present) EXPECT_EQ(read_file(dir / p), "old") << c.label;
        // Only the saved name is new: the copy's hidden file took it.
        std::set<std::string> expected(c.present.begin(), c.present.end());
        expected.insert(c.saved);
        EXPECT_EQ(names(dir), expected) << c.label;
    }

    // A dangling link is a name in use: it is neither followed nor replaced.
    const fs::path links = home_ / "links";
    fs::create_directories(links);
    // The link's target does not exist. fs::exists follows links and would call the name free, yet
    // the save must still treat the link itself as taken.
    fs::create_symlink(home_ / "elsewhere.pdf", links / "x.pdf");
    EXPECT_EQ(save(src, links, "x.pdf")["saved_path"], (links / "x (1).pdf").string());
    // The target is still missing, which shows the copy was not written through the link.
    EXPECT_FALSE(fs::exists(home_ / "elsewhere.pdf"));

    // Every numbered name taken: nothing is written.
    const fs::path full = home_ / "full";
    write_file(full / "x.pdf", "old");
    // x.pdf plus x (1).pdf through x (999).pdf is 1000 names, which uses up every numbered name
    // the save will try.
    for (int i = 1; i <= 999; ++i) write_file(full / ("x (" + std::to_string(i) + ").pdf"), "old");
    auto r = save(src, full, "x.pdf");
    EXPECT_EQ(r.dump(), R"({"success":false,"message":"Too many existing files with similar names","saved_path":null})");
    // Still exactly 1000 entries, so the refused save left no file behind.
    EXPECT_EQ(names(full).size(), 1000u);
}

TEST_F(Files, SaveCreatesTheFolderAndReportsFailures) {
    const fs::path src = home_ / "src.pdf";
    write_file(src, "pdf");
    const fs::path deep = home_ / "new" / "deeper";
    // Neither new nor new/deeper exists yet. Both are created before the copy.
    auto r = save(src, deep, "a.pdf");
    EXPECT_TRUE(r["success"]);
    EXPECT_EQ(read_file(deep / "a.pdf"), "pdf");

    // A missing source creates no folder.
    const fs::path untouched = home_ / "untouched";
    // The source is checked before the target folder is made, so this call must leave untouched
    // uncreated.
    EXPECT_EQ(call("save_file_to_folder", json{{"sourcePath", (home_ / "nope.pdf").string()},
                                               {"folderPath", untouched.string()},
                                               {"filename", "a.pdf"}}
                                              .dump())
                  .text,
              R"({"success":false,"message":"Source file not found: )" + (home_ / "nope.pdf").string() +
                  R"(","saved_path":null})");
    EXPECT_FALSE(fs::exists(untouched));

    write_file(home_ / "plain", "");
    // plain is a regular file, so a folder below it cannot be created, and the OS error text and
    // number are passed through.
    EXPECT_EQ(save(src, home_ / "plain" / "sub", "a.pdf")["message"],
              "Target folder doesn't exist and couldn't be created: Not a directory (os error 20)");
    // The source is the folder new made above, so the copy fails with EISDIR. The dest folder has
    // been created by then, because names() on the next line would throw if it were missing.
    EXPECT_EQ(save(home_ / "new", home_ / "dest", "a.pdf")["message"], "Failed to copy file: Is a directory (os error 21)");
    EXPECT_EQ(names(home_ / "dest"), std::set<std::string>{});  // no empty or hidden leftover
    // The folder path already exists but is a file. Failure is reported at the copy step, not at
    // folder creation.
    EXPECT_EQ(save(src, home_ / "plain", "a.pdf")["message"], "Failed to copy file: Not a directory (os error 20)");
    // The length constructor keeps the embedded NUL. A C string would end at "a", and the check on
    // the next line shows that no file named "a" appears.
    EXPECT_EQ(save(src, home_ / "dest", std::string("a\0b.pdf", 7))["message"],
              "Failed to copy file: path contains a NUL character");
    EXPECT_FALSE(fs::exists(home_ / "dest" / "a"));
}

TEST_F(Files, FolderListingGivesTheFolderOwnFilesOnly) {
    const fs::path dir = home_ / "in";
    write_file(dir / "b.PDF", "b");
    write_file(dir / "a.pdf", "a");
    write_file(dir / "notes.txt", "n");
    write_file(dir / "sub" / "c.pdf", "c");
    // Only regular files directly in the folder are listed, sorted by name and whatever their
    // extension. The file in sub is left out.
    auto r = call("list_folder_files", json{{"folderPath", dir.string()}}.dump()).value();
    EXPECT_TRUE(r["success"]);
    EXPECT_EQ(r["paths"], json::array({(dir / "a.pdf").string(), (dir / "b.PDF").string(), (dir / "notes.txt").string()}));

    auto missing = call("list_folder_files", json{{"folderPath", (home_ / "nope").string()}}.dump()).value();
    EXPECT_EQ(missing["success"], false);
    EXPECT_EQ(missing["message"], "Failed to read folder: No such file or directory (os error 2)");
    // On failure, paths is an empty array, not null.
    EXPECT_EQ(missing["paths"], json::array());
    auto file = call("list_folder_files", json{{"folderPath", (dir / "a.pdf").string()}}.dump()).value();
    EXPECT_EQ(file["message"], "Failed to read folder: Not a directory (os error 20)");
}

// FIFOs and devices are refused at once with the commands' failure texts:
// nothing blocks, nothing grows without end, nothing is created.
TEST_F(Files, OnlyRegularFilesAreReadCopiedOrZipped) {
    const fs::path fifo = home_ / "pipe.pdf";
    // Opening a FIFO for reading waits for a writer, and /dev/zero never ends, so the refusal has
    // to come without reading either one.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path out = home_ / "out";
    fs::create_directories(out);
    for (const std::string& special : {fifo.string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(special);
        EXPECT_EQ(read(special)["message"], "Failed to read file: not a regular file");
        EXPECT_EQ(save(special, out, "copy.pdf")["message"], "Failed to copy file: not a regular file");
        // The brace list makes filePaths a one-element array.
        auto z = call("zip_files", json{{"filePaths", {special}}}.dump()).value();
        EXPECT_EQ(z["success"], false);
        EXPECT_EQ(z["message"], "No files could be added to ZIP");
    }
    // The folder is still empty, so no partial or hidden copy was created.
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A copy into the download folder gets the name a download would: the XDG
// folder (else ~/Downloads, made when missing), a taken name numbered, the
// path in the reply the one written.
TEST_F(Files, SaveToDownloadsNumbersATakenNameAndAnswersThePathWritten) {
    const fs::path src = home_ / "src.pdf";
    write_file(src, "%PDF signed");
    auto to_downloads = [&](const std::string& name) {
        return call("save_to_downloads", json{{"sourcePath", src.string()}, {"filename", name}}.dump()).value();
    };
    // The setup's user-dirs.dirs names only the Documents folder, so the fallback ~/Downloads is
    // used and created on the spot.
    auto r = to_downloads("Contract_signed.pdf");
    EXPECT_EQ(r, (json{{"success", true}, {"message", "File saved"},
                       {"saved_path", (home_ / "Downloads" / "Contract_signed.pdf").string()}}));

    const fs::path chosen = home_ / "Mine";
    // This replaces the whole user-dirs.dirs file, so from here on only the download folder is
    // named, with $HOME expanded to the test home.
    write_file(home_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Mine\"\n");
    write_file(chosen / "Contract_signed.pdf", "an earlier download");
    write_file(chosen / "Contract_signed (1).pdf", "another");
    // The "dir/" prefix is dropped rather than turned into an underscore as in
    // save_file_to_folder, and numbering then skips the two taken names.
    r = to_downloads("dir/Contract_signed.pdf");
    EXPECT_EQ(r["saved_path"], (chosen / "Contract_signed (2).pdf").string());
    EXPECT_EQ(sh("cmp " + quote(src.string()) + " " + quote((chosen / "Contract_signed (2).pdf").string())).rc, 0);
    EXPECT_EQ(read_file(chosen / "Contract_signed.pdf"), "an earlier download");
    EXPECT_EQ(names(chosen), (std::set<std::string>{"Contract_signed.pdf", "Contract_signed (1).pdf",
                                                    "Contract_signed (2).pdf"}));

    r = call("save_to_downloads", json{{"sourcePath", (home_ / "gone.pdf").string()}, {"filename", "x.pdf"}}.dump())
            .value();
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["message"], "Source file not found: " + (home_ / "gone.pdf").string());
}
