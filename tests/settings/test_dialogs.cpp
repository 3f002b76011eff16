// The folder and save dialogs with a recording stand-in for zenity first on
// PATH: the arguments it was given, what it prints, and two dialogs at once.
#include "history/test_support.hpp"
#include "platform/dialogs.hpp"

#include <sys/stat.h>

#include <algorithm>

using namespace testsupport;

namespace {

// Records its arguments (one per line), optionally waits until N dialogs have
// started, writes noise on standard error and prints the prepared answer.
constexpr const char* kStandIn = R"SH(#!/bin/sh
d="$ZENITY_STANDIN_DIR"
printf '%s\n' "$@" > "$d/args.$$"
touch "$d/started.$$"
if [ -f "$d/wait_for" ]; then
  i=0
  while [ "$(ls "$d" | grep -c '^started\.')" -lt "$(cat "$d/wait_for")" ]; do
    i=$((i+1)); [ $i -gt 200 ] && exit 1; sleep 0.05
  done
fi
[ -f "$d/stderr" ] && cat "$d/stderr" >&2
case " $* " in *" --directory "*) r="$d/reply.folder" ;; *) r="$d/reply.save" ;; esac
[ -f "$r" ] && cat "$r" && exit 0
exit 1
)SH";

class Dialogs : public IsolatedHome {
protected:
    void SetUp() override {
        IsolatedHome::SetUp();
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        bin_ = home_ / "bin";
        ctl_ = home_ / "ctl";
        fs::create_directories(ctl_);
        write_file(bin_ / "zenity", kStandIn);
        fs::permissions(bin_ / "zenity", fs::perms::owner_all);
        setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
        setenv("ZENITY_STANDIN_DIR", ctl_.c_str(), 1);
    }
    void TearDown() override {
        sealdesk::platform::set_file_chooser({});
        setenv("PATH", old_path_.c_str(), 1);
        IsolatedHome::TearDown();
    }
    // The arguments of every run so far, each run's lines joined by "\n".
    std::vector<std::string> runs() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(ctl_))
            if (e.path().filename().string().starts_with("args.")) out.push_back(read_file(e.path()));
        return out;
    }
    json save_dialog(const fs::path& src, const std::string& name) {
        return call("save_file_with_dialog", json{{"sourcePath", src.string()}, {"suggestedName", name}}.dump())
            .value();
    }
    std::string old_path_;
    fs::path bin_, ctl_;
};

}  // namespace

TEST_F(Dialogs, FolderChooserAnswersTheTrimmedPathOrCancelled) {
    write_file(ctl_ / "reply.folder", "/tmp/My Folder/Signed PDFs\n");
    EXPECT_EQ(call("pick_folder", "{}").text,
              R"({"success":true,"message":"","folder_path":"/tmp/My Folder/Signed PDFs"})");
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0], "--file-selection\n--directory\n--title=Select default folder for signed PDFs\n--filename=" +
                             (home_ / "Documents").string() + "/\n--modal\n");

    // Bytes that are not UTF-8 become U+FFFD; Unicode blanks at the ends go.
    write_file(ctl_ / "reply.folder", "\xe2\x80\x83/tmp/\xff x\n\n");
    EXPECT_EQ(call("pick_folder", "{}").value()["folder_path"], "/tmp/\xef\xbf\xbd x");

    fs::remove(ctl_ / "reply.folder");  // cancelled: no output, exit status 1
    EXPECT_EQ(call("pick_folder", "{}").text, R"({"success":false,"message":"Cancelled","folder_path":null})");
}

TEST_F(Dialogs, SaveDialogOffersTheNameWithoutQuotesAndCopies) {
    const fs::path src = home_ / "signed.pdf";
    write_file(src, "%PDF signed");
    const fs::path dest = home_ / "out dir" / "my copy.pdf";
    fs::create_directories(dest.parent_path());
    write_file(ctl_ / "reply.save", dest.string() + "\n");

    auto r = save_dialog(src, "O'Brien \"final\" report.pdf");
    EXPECT_EQ(r, json::parse(R"({"success":true,"message":"","saved_path":")" + dest.string() + R"(","cancelled":false})"));
    EXPECT_EQ(sh("cmp " + quote(src.string()) + " " + quote(dest.string())).rc, 0);
    EXPECT_EQ(read_file(src), "%PDF signed");
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0],
              "--file-selection\n--save\n--confirm-overwrite\n--title=Save signed PDF\n"
              "--filename=" + (home_ / "Documents").string() + "/OBrien final report.pdf\n"
              "--file-filter=PDF files (*.pdf) | *.pdf\n"
              "--file-filter=ZIP files (*.zip) | *.zip\n--file-filter=All files (*.*) | *\n--modal\n");

    // The dialog confirmed replacing: the old file is replaced, keeping its
    // permissions, and no hidden file of the copy stays beside it.
    write_file(dest, "an older and longer file");
    fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(save_dialog(src, "x.pdf")["success"]);
    EXPECT_EQ(read_file(dest), "%PDF signed");
    EXPECT_EQ(fs::status(dest).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dest.parent_path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"my copy.pdf"});

    // Saving a file onto itself keeps it whole.
    write_file(ctl_ / "reply.save", src.string() + "\n");
    EXPECT_TRUE(save_dialog(src, "signed.pdf")["success"]);
    EXPECT_EQ(read_file(src), "%PDF signed");
}

TEST_F(Dialogs, SaveDialogCancelAndFailures) {
    const fs::path src = home_ / "signed.pdf";
    write_file(src, "pdf");
    EXPECT_EQ(call("save_file_with_dialog", json{{"sourcePath", src.string()}, {"suggestedName", "a.pdf"}}.dump()).text,
              R"({"success":false,"message":"Cancelled","saved_path":null,"cancelled":true})");

    // A missing source still shows the dialog, then fails at the copy.
    const fs::path dest = home_ / "dest.pdf";
    write_file(ctl_ / "reply.save", dest.string() + "\n");
    auto r = save_dialog(home_ / "missing.pdf", "a.pdf");
    EXPECT_EQ(r, (json{{"success", false},
                       {"message", "Could not save file: " + (home_ / "missing.pdf").string() +
                                       ": No such file or directory (os error 2)"},
                       {"saved_path", nullptr},
                       {"cancelled", false}}));
    EXPECT_EQ(runs().size(), 2u);
    EXPECT_FALSE(fs::exists(dest));
    write_file(ctl_ / "reply.save", (home_ / "no such dir" / "a.pdf").string() + "\n");
    EXPECT_EQ(save_dialog(src, "a.pdf")["message"],
              "Could not save file: " + (home_ / "no such dir" / "a.pdf").string() + ": No such file or directory (os error 2)");

    EXPECT_FALSE(call("save_file_with_dialog", R"({"sourcePath":"/x"})").ok);
    EXPECT_FALSE(call("save_file_with_dialog", R"({"sourcePath":"/x","suggestedName":null})").ok);
}

// A refusal names the path at fault, then why: the source where it cannot be
// read as a file (a folder, a FIFO), not the place chosen. Both kinds of copy:
// a name typed with its extension (the dialog asked before replacing) and one
// completed here.
TEST_F(Dialogs, SaveDialogRefusalNamesThePathAtFaultThenWhy) {
    const fs::path folder_src = home_ / "a folder.pdf";
    fs::create_directories(folder_src);
    const fs::path fifo = home_ / "pipe.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path out = home_ / "out";
    fs::create_directories(out);
    struct Case {
        fs::path source;
        std::string why;
    };
    for (const Case& c : {Case{folder_src, "Is a directory (os error 21)"}, Case{fifo, "not a regular file"}}) {
        for (const std::string& typed : {(out / "copy.pdf").string(), (out / "copy").string()}) {
            SCOPED_TRACE(c.source.string() + " to " + typed);
            write_file(ctl_ / "reply.save", typed + "\n");
            EXPECT_EQ(save_dialog(c.source, "x.pdf")["message"],
                      "Could not save file: " + c.source.string() + ": " + c.why);
        }
    }
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_TRUE(fs::is_fifo(fifo));

}

TEST_F(Dialogs, NoisyStandardErrorIsKeptApart) {
    write_file(ctl_ / "stderr", std::string(1 << 20, 'e') + "\n/not/a/path\n");
    write_file(ctl_ / "reply.folder", "/chosen\n");
    EXPECT_EQ(call("pick_folder", "{}").value()["folder_path"], "/chosen");
}

TEST_F(Dialogs, TwoDialogsMayBeOpenTogether) {
    // Each stand-in waits until both have started; run one after the other, they would time out.
    write_file(ctl_ / "wait_for", "2");
    write_file(ctl_ / "reply.folder", "/folder\n");
    const fs::path src = home_ / "s.pdf", dest = home_ / "d.pdf";
    write_file(src, "s");
    write_file(ctl_ / "reply.save", dest.string() + "\n");
    auto folder = call_async("pick_folder", "{}");
    auto save = call_async("save_file_with_dialog",
                           json{{"sourcePath", src.string()}, {"suggestedName", "d.pdf"}}.dump());
    EXPECT_EQ(folder.get().value()["folder_path"], "/folder");
    EXPECT_EQ(save.get().value()["saved_path"], dest.string());
    EXPECT_EQ(read_file(dest), "s");
}

TEST_F(Dialogs, ProgramMissingOrWithoutDisplay) {
    setenv("PATH", (home_ / "empty").c_str(), 1);
    EXPECT_EQ(call("pick_folder", "{}").text,
              R"J({"success":false,"message":"Failed to open folder dialog: No such file or directory (os error 2)","folder_path":null})J");
    EXPECT_EQ(save_dialog(home_ / "s.pdf", "a.pdf"),
              json::parse(R"J({"success":false,"message":"Failed to open save dialog: No such file or directory (os error 2)",)J"
                          R"J("saved_path":null,"cancelled":false})J"));

    // The real program with no display prints nothing: that is a cancel.
    setenv("PATH", "/usr/bin:/bin", 1);
    const char* display = getenv("DISPLAY");
    const std::string saved_display = display ? display : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(call("pick_folder", "{}").value()["message"], "Cancelled");
    if (display) setenv("DISPLAY", saved_display.c_str(), 1);
}

// A name typed without an extension gets ".pdf", as the dialog's default
// extension; a file already under the completed name is not replaced, since
// the dialog only asked about the name as typed. A name that is not UTF-8 is
// written with its own bytes.
TEST_F(Dialogs, SaveDialogCompletesTheExtensionAndKeepsTheNameBytes) {
    const fs::path src = home_ / "signed.pdf";
    write_file(src, "%PDF signed");
    const fs::path dir = home_ / "out";
    fs::create_directories(dir);
    struct Case {
        std::string typed;  // what the dialog prints, without the line end
        std::string saved;  // the file that must hold the copy
    };
    const Case cases[] = {
        {(dir / "report").string(), (dir / "report.pdf").string()},
        {(dir / "v1.2 notes.").string(), (dir / "v1.2 notes.pdf").string()},
        {(dir / "archive.zip").string(), (dir / "archive.zip").string()},
        {(dir / "caf\xe9.pdf").string(), (dir / "caf\xe9.pdf").string()},  // Latin-1 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        write_file(ctl_ / "reply.save", c.typed + "\n");
        auto r = save_dialog(src, "signed.pdf");
        EXPECT_TRUE(r["success"]) << r;
        EXPECT_EQ(sh("cmp " + quote(src.string()) + " " + quote(c.saved)).rc, 0);
    }
    EXPECT_EQ(sh("ls " + quote(dir.string()) + " | wc -l").out, "4\n");

    write_file(dir / "kept.pdf", "an earlier document");
    write_file(ctl_ / "reply.save", (dir / "kept").string() + "\n");
    auto r = save_dialog(src, "signed.pdf");
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["message"], "Could not save file: " + (dir / "kept.pdf").string() + ": File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "kept.pdf"), "an earlier document");
}

// The save dialog opens in the documents folder read at each call, with the
// offered file's type as the first filter; a folder chooser opens in the
// folder the page has set while it exists, else in the documents folder;
// each page's folder chooser has its own title.
TEST_F(Dialogs, DialogsStartInTheSetFolderOrTheDocumentsFolder) {
    const fs::path src = home_ / "batch.zip";
    write_file(src, "PK");
    const fs::path moved = home_ / "Papers";
    const fs::path set = home_ / "Signed here";
    fs::create_directories(moved);
    fs::create_directories(set);
    write_file(home_ / "config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");

    save_dialog(src, "Batch June.ZIP");
    call("pick_folder", R"({"purpose":"pdf-folder"})");
    call("pick_folder", json{{"startFolder", set.string()}}.dump());
    call("pick_folder", json{{"startFolder", (home_ / "gone").string()}}.dump());
    std::vector<std::string> got = runs();
    std::sort(got.begin(), got.end());  // by their first differing line: folder runs, then the save
    ASSERT_EQ(got.size(), 4u);
    const std::string in_docs = "--filename=" + moved.string() + "/\n--modal\n";
    EXPECT_EQ(got[0], "--file-selection\n--directory\n--title=Select a folder of PDFs\n" + in_docs);
    EXPECT_EQ(got[1], "--file-selection\n--directory\n--title=Select default folder for signed PDFs\n" + in_docs);
    EXPECT_EQ(got[2], "--file-selection\n--directory\n--title=Select default folder for signed PDFs\n"
                      "--filename=" + set.string() + "/\n--modal\n");
    EXPECT_EQ(got[3], "--file-selection\n--save\n--confirm-overwrite\n--title=Save signed PDF\n"
                      "--filename=" + moved.string() + "/Batch June.ZIP\n"
                      "--file-filter=ZIP files (*.zip) | *.zip\n--file-filter=PDF files (*.pdf) | *.pdf\n"
                      "--file-filter=All files (*.*) | *\n--modal\n");

    // An archive saved under a name typed without extension is completed as one.
    write_file(ctl_ / "reply.save", (moved / "june").string() + "\n");
    EXPECT_EQ(save_dialog(src, "Batch June.zip")["saved_path"], (moved / "june.zip").string());
    EXPECT_EQ(read_file(moved / "june.zip"), "PK");
}

// The window puts its own chooser in zenity's place: it is asked for the same
// dialog, and its answer, cancel or failure makes the same replies.
TEST_F(Dialogs, AnInstalledChooserReplacesZenity) {
    using sealdesk::platform::FileDialog;
    std::vector<FileDialog> asked;
    sealdesk::platform::FileResult answer;
    sealdesk::platform::set_file_chooser([&](const FileDialog& d) {
        asked.push_back(d);
        return answer;
    });
    const fs::path src = home_ / "s.pdf", dest = home_ / "d.pdf";
    write_file(src, "s");

    answer = home_.string();
    EXPECT_EQ(call("pick_folder", R"({"purpose":"pdf-folder"})").value()["folder_path"], home_.string());
    answer = dest.string();
    EXPECT_EQ(save_dialog(src, "d.pdf")["saved_path"], dest.string());
    EXPECT_EQ(read_file(dest), "s");
    answer = "";
    EXPECT_EQ(call("pick_folder", "{}").text, R"({"success":false,"message":"Cancelled","folder_path":null})");
    answer = std::unexpected(std::string("no display"));
    EXPECT_EQ(save_dialog(src, "d.pdf")["message"], "Failed to open save dialog: no display");
    EXPECT_TRUE(runs().empty());

    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0].kind, FileDialog::Kind::folder);
    EXPECT_EQ(asked[0].title, "Select a folder of PDFs");
    EXPECT_EQ(asked[0].folder, (home_ / "Documents").string());
    EXPECT_EQ(asked[1].kind, FileDialog::Kind::save);
    EXPECT_EQ(asked[1].title, "Save signed PDF");
    EXPECT_EQ(asked[1].folder, (home_ / "Documents").string());
    EXPECT_EQ(asked[1].suggested_name, "d.pdf");
    ASSERT_EQ(asked[1].filters.size(), 3u);
    EXPECT_EQ(asked[1].filters[0].name, "PDF files (*.pdf)");
    EXPECT_EQ(asked[1].filters[0].pattern, "*.pdf");
    EXPECT_EQ(asked[1].filters[2].pattern, "*");
}
