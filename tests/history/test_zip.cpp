// The ZIP writer and zip_files, checked with unzip -t, zipinfo -v and Python's
// zipfile rather than with our own reader.
#include "history/test_support.hpp"
#include "lib/zip_writer.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

using namespace testsupport;
using namespace std::chrono;

namespace {

// Fixture whose archives are checked by outside tools (unzip, zipinfo and Python's zipfile) rather
// than by reading them back here.
class Zip : public IsolatedHome {
protected:
    // Each call overwrites the file of that name in the test home and returns its path.
    fs::path write_archive(const std::string& bytes, const std::string& name = "out.zip") {
        write_file(home_ / name, bytes);
        return home_ / name;
    }
    // name|size|date_time|unix mode|flag bits|compress type, one line per entry.
    std::string python_listing(const fs::path& zip) {
        // testzip() checks every entry's CRC. external_attr >> 16 gives the Unix mode.
        // compress_type 8 is deflate and create_system 3 is Unix, as the ZIP format defines them.
        return sh("/usr/bin/python3 -c 'import sys, zipfile\n"
                  "z = zipfile.ZipFile(sys.argv[1])\n"
                  "assert z.testzip() is None\n"
                  "for i in z.infolist(): print(i.filename, i.file_size, i.date_time, oct(i.external_attr >> 16), "
                  "i.flag_bits, i.compress_type, i.create_system, sep=\"|\")' " +
                  quote(zip.string()) + " 2>&1")
            .out;
    }
};

// Decodes with base64(1), so the command's encoding is checked by an outside tool.
std::string decode_base64(const std::string& b64) {
    auto r = sh("printf %s " + quote(b64) + " | base64 -d");
    return r.out;
}

}  // namespace

TEST_F(Zip, WriterMakesDeflatedUnixEntriesWithOneDosTime) {
    // 2024-02-29 13:45:59 UTC: the seconds go down to an even number.
    const auto t = sys_days{2024y / February / 29} + 13h + 45min + 59s;
    // Every entry gets the time given to the constructor.
    sealdesk::zip::Writer w(t);
    std::string big;
    // The byte pattern repeats every 9 bytes, so the 300000 bytes deflate to little, while unzip
    // -p still checks every byte.
    for (int i = 0; i < 300000; ++i) big += static_cast<char>("abcabcxyz"[i % 9] + i % 3);
    ASSERT_TRUE(w.add("a.pdf", big));
    ASSERT_TRUE(w.add("a-1.pdf", std::string_view("")));
    ASSERT_TRUE(w.add("Ärger.pdf", std::string_view("x")));
    EXPECT_EQ(w.entry_count(), 3u);
    // finish() returns the whole archive and closes the writer, which is why the add below is
    // refused.
    auto bytes = w.finish();
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(w.add("late.pdf", std::string_view("x")));
    const fs::path zip = write_archive(*bytes);

    auto t_out = sh("unzip -t " + quote(zip.string()));
    EXPECT_EQ(t_out.rc, 0) << t_out.out;
    EXPECT_NE(t_out.out.find("No errors detected"), std::string::npos);
    auto info = sh("zipinfo -v " + quote(zip.string())).out;
    for (const char* line : {"compression method:                             deflated",
                             "file system or operating system of origin:      Unix",
                             "Unix file attributes (100644 octal):            -rw-r--r--",
                             "file last modified on (DOS date/time):          2024 Feb 29 13:45:58",
                             "extended local header:                          no"}) {
        size_t count = 0;
        // Searching again from p + 1 counts every occurrence, and each of the three entries must
        // show each line once.
        for (size_t p = info.find(line); p != std::string::npos; p = info.find(line, p + 1)) ++count;
        EXPECT_EQ(count, 3u) << line << "\n" << info;
    }
    // Only the non-ASCII name carries the UTF-8 flag (bit 11 = 2048).
    EXPECT_EQ(python_listing(zip),
              "a.pdf|300000|(2024, 2, 29, 13, 45, 58)|0o100644|0|8|3\n"
              "a-1.pdf|0|(2024, 2, 29, 13, 45, 58)|0o100644|0|8|3\n"
              "Ärger.pdf|1|(2024, 2, 29, 13, 45, 58)|0o100644|2048|8|3\n");
    EXPECT_EQ(sh("unzip -p " + quote(zip.string()) + " a.pdf").out, big);

    // Entries deflated ahead of time (as zip_files does on several threads) give the same bytes.
    sealdesk::zip::Writer ahead(t);
    // The output must match byte for byte, so deflate_entry has to give the same compressed data
    // and the same header fields as add().
    for (auto [name, data] : {std::pair{"a.pdf", std::string_view(big)}, {"a-1.pdf", ""}, {"Ärger.pdf", "x"}})
        ASSERT_TRUE(ahead.add_deflated(name, *sealdesk::zip::deflate_entry(data)));
    EXPECT_EQ(*ahead.finish(), *bytes);
}

TEST_F(Zip, WriterEdgesEmptyArchiveOutOfRangeTimesAndLimits) {
    // No entries: just the end record, still an archive.
    auto empty = sealdesk::zip::Writer().finish();
    ASSERT_TRUE(empty);
    // 22 bytes is the size of an end-of-central-directory record with no comment, the smallest
    // valid archive.
    EXPECT_EQ(empty->size(), 22u);
    const fs::path e = write_archive(*empty, "empty.zip");
    auto t = sh("unzip -t " + quote(e.string()) + " 2>&1");
    EXPECT_NE(t.out.find("zipfile is empty"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("error"), std::string::npos) << t.out;
    EXPECT_EQ(python_listing(e), "");

    // One time is before 1980 and one is after 2107, both outside the DOS date range. Both are
    // expected to be stored as 1980-01-01 00:00:00.
    for (auto when : {sys_days{1979y / December / 31} + 23h, sys_days{2108y / January / 1} + 1h}) {
        sealdesk::zip::Writer w(when);
        ASSERT_TRUE(w.add("t.txt", std::string_view("x")));
        const fs::path z = write_archive(*w.finish(), "t.zip");
        EXPECT_EQ(python_listing(z), "t.txt|1|(1980, 1, 1, 0, 0, 0)|0o100644|0|8|3\n");
    }

    // 65535 entries is the most an archive without zip64 can hold.
    sealdesk::zip::Writer many;
    // The names are "0" through "65534", all distinct, so no entry is renamed.
    for (int i = 0; i < 65535; ++i) ASSERT_TRUE(many.add(std::to_string(i), std::string_view()));
    auto refused = many.add("one-too-many", std::string_view());
    // The refusal is an error value, not an exception, and the entries already added can still be
    // finished as a valid archive.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("zip64"), std::string::npos);
    const fs::path m = write_archive(*many.finish(), "many.zip");
    EXPECT_EQ(sh("unzip -t " + quote(m.string()) + " >/dev/null").rc, 0);
}

TEST(ZipNames, NumberedDuplicatesFollowTheStemAndExtensionRule) {
    using V = std::vector<std::pair<std::string, std::string>>;
    // A fresh namer is used for each sequence. Only the last path part is used. A duplicate gets
    // "-N" before the last dot, or gets "-N.pdf" when it has no extension. Names are
    // case-sensitive. Empty, "..", "/" and invalid UTF-8 fall back to "file.pdf".
    const V cases[] = {
        {{"x/a.pdf", "a.pdf"}, {"y/a.pdf", "a-1.pdf"}, {"z/a.pdf", "a-2.pdf"}},
        {{"x/a.pdf", "a.pdf"}, {"y/a.pdf", "a-1.pdf"}, {"z/a-1.pdf", "a-1-1.pdf"}},
        {{"n/notes", "notes"}, {"m/notes", "notes-1.pdf"}},
        {{"A.pdf", "A.pdf"}, {"a.pdf", "a.pdf"}},
        {{".bashrc", ".bashrc"}, {"h/.bashrc", ".bashrc-1.pdf"}},
        {{"a.tar.gz", "a.tar.gz"}, {"b/a.tar.gz", "a.tar-1.gz"}},
        {{"dir/", "dir"}, {"x/..", "file.pdf"}, {"", "file-1.pdf"}, {"/", "file-2.pdf"}, {"d/.", "d"}},
        {{"bad\xff.pdf", "file.pdf"}, {"f/file.pdf", "file-1.pdf"}},
    };
    for (const auto& seq : cases) {
        sealdesk::zip::EntryNamer namer;
        for (const auto& [path, name] : seq) EXPECT_EQ(namer.take(path), name) << path;
    }
}

TEST_F(Zip, ZipFilesPacksReadableFilesInOrder) {
    const fs::path root = home_ / "files";
    write_file(root / "x" / "a.pdf", "first");
    write_file(root / "y" / "a.pdf", "second");
    write_file(root / "z" / "a-1.pdf", "third");
    // Its name a.pdf becomes a-2, so the next a.pdf gets a-3 even though a-2 is never written.
    fs::create_directories(root / "d" / "a.pdf");  // a folder: read fails, its name stays taken
    write_file(root / "w" / "a.pdf", "fourth");
    write_file(root / "n" / "notes", "notes");
    write_file(root / "m" / "notes", "more notes");
    const std::vector<std::string> paths = {
        (root / "x/a.pdf").string(), (root / "missing.pdf").string(), (root / "y/a.pdf").string(),
        (root / "z/a-1.pdf").string(), (root / "d/a.pdf").string(), (root / "w/a.pdf").string(),
        (root / "n/notes").string(), (root / "m/notes").string()};

    // In POSIX TZ syntax this means UTC+5:30, so local hours never line up with UTC hours.
    setenv("TZ", "IST-5:30", 1);  // local time half an hour off any UTC hour
    tzset();
    const auto before = system_clock::now();
    auto r = call("zip_files", json{{"filePaths", paths}}.dump()).value();
    // TZ is restored before any assertion can stop the test, so later tests run with the default
    // zone.
    unsetenv("TZ");
    tzset();
    ASSERT_TRUE(r["success"]) << r;
    EXPECT_EQ(r["message"], "ZIP created with 6 files");
    EXPECT_EQ(r["file_count"], 6);
    const fs::path zip = write_archive(decode_base64(r["zip_base64"]));
    EXPECT_EQ(sh("unzip -t " + quote(zip.string()) + " >/dev/null").rc, 0);

    auto listing = python_listing(zip);
    std::vector<std::string> names;
    std::set<std::string> stamps;
    // Each line is split into the entry name and the date_time tuple. Every line must show mode
    // 100644, no flags, deflate and Unix.
    for (size_t p = 0; p < listing.size();) {
        size_t nl = listing.find('\n', p);
        std::string line = listing.substr(p, nl - p);
        names.push_back(line.substr(0, line.find('|')));
        auto f = line.find('(');
        stamps.insert(line.substr(f, line.find(')') - f + 1));
        EXPECT_NE(line.find("|0o100644|0|8|3"), std::string::npos) << line;
        p = nl + 1;
    }
    // Entries follow the order of the input paths. The missing file and the folder are skipped,
    // which leaves 6 of 8.
    EXPECT_EQ(names, (std::vector<std::string>{"a.pdf", "a-1.pdf", "a-1-1.pdf", "a-3.pdf", "notes", "notes-1.pdf"}));
    EXPECT_EQ(stamps.size(), 1u) << listing;  // one time for every entry

    // The time is UTC even where local time is not: within the two-second grain of the call.
    int y, mo, d, h, mi, sec;
    ASSERT_EQ(std::sscanf(stamps.begin()->c_str(), "(%d, %d, %d, %d, %d, %d)", &y, &mo, &d, &h, &mi, &sec), 6);
    const auto stamp = sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{sec};
    // The -2s margin allows for DOS seconds rounding down to an even number. A stamp in local time
    // would be 5h30m off and fail.
    const auto delta = stamp - floor<seconds>(before);
    EXPECT_TRUE(delta >= -2s && delta <= 5s) << *stamps.begin();

    const fs::path out = home_ / "extracted";
    ASSERT_EQ(sh("unzip -q " + quote(zip.string()) + " -d " + quote(out.string())).rc, 0);
    EXPECT_EQ(read_file(out / "a.pdf"), "first");
    EXPECT_EQ(read_file(out / "a-1.pdf"), "second");
    EXPECT_EQ(read_file(out / "a-1-1.pdf"), "third");
    EXPECT_EQ(read_file(out / "a-3.pdf"), "fourth");
    EXPECT_EQ(read_file(out / "notes-1.pdf"), "more notes");
}

TEST_F(Zip, ZipFilesFailures) {
    EXPECT_EQ(call("zip_files", R"({"filePaths":[]})").text,
              R"({"success":false,"message":"No files provided","zip_base64":null,"file_count":0})");
    EXPECT_EQ(call("zip_files", json{{"filePaths", {(home_ / "a").string(), (home_ / "b").string()}}}.dump()).text,
              R"({"success":false,"message":"No files could be added to ZIP","zip_base64":null,"file_count":0})");
    write_file(home_ / "one.pdf", "1");
    auto r = call("zip_files", json{{"filePaths", {(home_ / "one.pdf").string()}}}.dump()).value();
    // The count is not pluralised, so one file still reads "1 files".
    EXPECT_EQ(r["message"], "ZIP created with 1 files");
    EXPECT_EQ(r["file_count"], 1);
    // A NUL is not cut short to the file before it.
    auto nul = call("zip_files", json{{"filePaths", {(home_ / "one.pdf").string() + std::string(1, '\0')}}}.dump());
    // The path with the NUL is refused rather than shortened to one.pdf, so no file is added at
    // all.
    EXPECT_EQ(nul.value()["message"], "No files could be added to ZIP");
    // Arguments of the wrong type are rejected by the dispatcher (ok is false) instead of getting
    // a reply with success set to false.
    EXPECT_FALSE(call("zip_files", R"({"filePaths":"a.pdf"})").ok);
    EXPECT_FALSE(call("zip_files", R"({"filePaths":[1]})").ok);
}
