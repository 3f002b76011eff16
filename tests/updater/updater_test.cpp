// The updater against the stand-in update server, with release archives made
// by tar (or Python's tarfile, for the hostile ones) and signed by minisign.
#include "updater/minisign.hpp"
#include "updater/unpack.hpp"
#include "updater/updater.hpp"
#include "updater/stand_in_server.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace testsupport;
namespace up = sealdesk::updater;

// Each test gets a fresh server, a pair of minisign key pairs named "ours" and "other", and an
// install running 0.2.4 under a fake home folder.
class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps runs of this test binary from sharing a folder.
        dir_ = fs::path(::testing::TempDir()) / ("updater-" + std::to_string(getpid()));
        // Clears whatever an earlier run with the same pid left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "keys");
        server_ = std::make_unique<StandInServer>(dir_ / "server");
        // The server writes its port as its first output line. Port 0 means that line never came,
        // and the ASSERT ends the test here.
        ASSERT_NE(server_->port(), 0) << "the stand-in update server did not start";
        for (const char* name : {"ours", "other"}) {
            auto k = dir_ / "keys" / name;
            // -W makes key pairs without a password, so minisign never waits for input during the
            // test.
            ASSERT_EQ(sh("minisign -G -W -p " + quote(k.string() + ".pub") + " -s " + quote(k.string() + ".key") +
                         " > /dev/null 2>&1").rc, 0);
        }
        root_ = dir_ / "home/.local/opt/corvane-sealdesk";
        make_install(root_);
    }
    // An install as the release archive lays it out, running 0.2.4.
    static void make_install(const fs::path& root) {
        write_file(root / "versions/0.2.4/sealdesk-offline", "old program\n");
        fs::permissions(root / "versions/0.2.4/sealdesk-offline", fs::perms::owner_all);
        // The relative link is what the updater switches; expect_untouched checks it still reads
        // versions/0.2.4.
        fs::create_directory_symlink("versions/0.2.4", root / "current");
    }
    void TearDown() override {
        // The server is killed before its folder is removed, so it cannot write into a folder
        // being deleted.
        server_.reset();
        fs::remove_all(dir_);
    }

    std::string public_key(const char* name = "ours") {
        auto text = read_file(dir_ / "keys" / (std::string(name) + ".pub"));
        // Skips the "untrusted comment" line of the .pub file and takes the 56 base64 characters
        // of the key line.
        return text.substr(text.find('\n') + 1, 56);
    }
    up::UpdaterSettings settings(const std::string& scenario = "s") {
        up::UpdaterSettings s;
        // The scenario is the first path part. offer writes the matching release.json under
        // www/<scenario>. The {{current_version}} placeholder is filled by the updater, as
        // CheckTellsNoUpdateFromAStrictlyNewerOne checks in the request log.
        s.server.endpoint = server_->origin() + "/" + scenario + "/fernway/api/check_update.php?current_version={{current_version}}";
        s.server.ca_file = server_->ca_file();
        s.public_key = public_key();
        s.current_version = "0.2.4";
        return s;
    }
    // A release archive made with tar; returns its name under www/files.
    // `fill`: a shell command run in the top folder before packing.
    std::string make_archive(const std::string& version, const std::string& program = "#!/bin/sh\necho new\n",
                             const std::string& fill = "") {
        // The top folder name includes the version. The unpacking later requires every entry to
        // sit under this folder.
        auto top = dir_ / "build" / version / ("sealdesk-offline-" + version);
        fs::remove_all(top);
        write_file(top / "sealdesk-offline", program);
        fs::permissions(top / "sealdesk-offline", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        write_file(top / "binaries/quillcore.jar", "jar");
        write_file(top / "binaries/lib/dep.jar", "dep");
        // A relative link inside the tree. After install it must still lead to the jar.
        fs::create_symlink("quillcore.jar", top / "binaries/engine.jar");
        // install.sh is packed but must not end up in the installed version; the diff later
        // excludes it.
        write_file(top / "install.sh", "#!/bin/sh\n");
        write_file(top / "share/applications/sealdesk-offline.desktop",
                   "[Desktop Entry]\nType=Application\nName=Sealdesk " + version + "\nExec=sealdesk-offline\n");
        write_file(top / "share/icons/hicolor/48x48/apps/sealdesk-offline.png", "icon " + version);
        if (!fill.empty()) {
            EXPECT_EQ(sh("cd " + quote(top.string()) + " && " + fill).rc, 0);
        }
        std::string name = "sealdesk-offline-" + version + "-linux-x86_64.tar.gz";
        fs::create_directories(server_->www() / "files");
        // Packing with -C from the parent folder makes every entry start with the top folder name.
        EXPECT_EQ(sh("tar -czf " + quote((server_->www() / "files" / name).string()) + " -C " +
                     quote(top.parent_path().string()) + " " + quote(top.filename().string())).rc, 0);
        return name;
    }
    // Signs www/files/NAME with minisign and returns the .minisig text.
    std::string sign(const std::string& name, const char* key = "ours") {
        auto file = server_->www() / "files" / name;
        EXPECT_EQ(sh("minisign -S -s " + quote((dir_ / "keys" / (std::string(key) + ".key")).string()) + " -m " +
                     quote(file.string()) + " -t 'sealdesk release' > /dev/null 2>&1").rc, 0);
        // The .minisig text holds both comment lines and both signature lines. It is passed to
        // offer as the signature.
        return read_file(file.string() + ".minisig");
    }
    void offer(const std::string& scenario, const std::string& version, const std::string& name,
               const std::string& signature, const std::string& notes = "Faster signing") {
        // Each offer is for linux-x86_64 only, with no size key; size is tested separately.
        json doc = {{"version", version}, {"notes", notes}, {"pub_date", "2026-12-01T00:00:00+00:00"},
                    {"platforms", {{"linux-x86_64", {{"url", server_->origin() + "/files/" + name},
                                                     {"signature", signature}}}}}};
        write_file(server_->www() / scenario / "release.json", doc.dump());
    }
    up::InstallLayout layout(const fs::path& root = {}) {
        // The install is located from the program inside versions/0.2.4, as if that program were
        // running.
        auto l = up::locate_install((root.empty() ? root_ : root) / "versions/0.2.4/sealdesk-offline");
        EXPECT_TRUE(l.has_value()) << l.error();
        return *l;
    }
    // The install as it was before: only 0.2.4, nothing half-made, current unchanged.
    void expect_untouched(const fs::path& root = {}) {
        const fs::path r = root.empty() ? root_ : root;
        EXPECT_EQ(names_in(r / "versions"), std::vector<std::string>{"0.2.4"});
        EXPECT_EQ(fs::read_symlink(r / "current"), "versions/0.2.4");
        // Any extra entry at the root, such as a hidden staging or link leftover, fails this
        // check.
        EXPECT_EQ(names_in(r), (std::vector<std::string>{"current", "versions"}));
    }
    static std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_, root_;
    std::unique_ptr<StandInServer> server_;
};

struct Run {
    std::vector<up::ProgressEvent> events;
    // Starts as an error so that a Run returned before install still reports failure.
    std::expected<fs::path, std::string> result = std::unexpected(std::string("not run"));
    // Counts calls of the callback passed to install. Every failure case expects 0.
    int switches = 0;
};

// Runs the three steps in order: create staging, download into it, then install from it. It
// returns at the first error with that error text.
Run download_and_install(const up::UpdaterSettings& s, const up::Update& u, const up::InstallLayout& layout) {
    Run run;
    auto staging = up::Staging::create(layout);
    if (!staging) {
        run.result = std::unexpected(staging.error());
        return run;
    }
    auto got = up::download(s, u, *staging, [&](const up::ProgressEvent& e) { run.events.push_back(e); });
    if (!got) {
        run.result = std::unexpected(got.error());
        return run;
    }
    run.result = up::install(s, u, layout, *staging, [&] { ++run.switches; });
    return run;
}

TEST_F(Updater, CheckTellsNoUpdateFromAStrictlyNewerOne) {
    auto name = make_archive("0.2.5");
    auto sig = sign(name);
    offer("newer", "0.2.5", name, sig);
    offer("older", "0.2.3", name, sig);
    offer("same", "0.2.4", name, sig);
    offer("minor", "0.10.0", name, sig);

    // [scenario, version offered or "" for none]
    const std::pair<std::string, std::string> cases[] = {
        {"none", ""}, {"newer", "0.2.5"}, {"older", ""}, {"same", ""}, {"minor", "0.10.0"}};
    // A missing release.json ("none") and an older or equal version all give an empty optional,
    // not an error. "0.10.0" is offered over 0.2.4, so parts are compared as numbers, not as text.
    for (const auto& [scenario, version] : cases) {
        SCOPED_TRACE(scenario);
        auto r = up::check(settings(scenario));
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->has_value(), !version.empty());
        if (*r) {
            EXPECT_EQ((*r)->version, version);
            EXPECT_EQ((*r)->offer.notes, "Faster signing");
            EXPECT_EQ((*r)->offer.signature, sig);
        }
    }
    // The running version fills in the endpoint's placeholder.
    auto log = read_file(server_->request_log());
    // The log holds one JSON object per request. The endpoint's query must carry the running
    // version in place of the placeholder.
    EXPECT_NE(log.find(R"("path": "/newer/fernway/api/check_update.php", "query": "current_version=0.2.4")"),
              std::string::npos) << log;
}

TEST_F(Updater, CheckRefusesUnusableReleaseData) {
    auto name = make_archive("0.2.5");
    auto sig = sign(name);
    // [scenario, release.json, status, start of the error]
    struct Case {
        std::string scenario, body, status, error;
    };
    // The archive URL on the plain http port, to prove that an otherwise valid offer over http is
    // refused.
    const std::string http_url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/files/" + name;
    const Case cases[] = {
        {"notjson", "<html>", "", "invalid release data: not JSON"},
        {"dotdot", R"({"version":"0.2.5/../../x","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}}})", "",
         "invalid release data: version"},
        {"prerelease", R"({"version":"0.3.0-beta","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}}})", "",
         "invalid release data: version"},
        {"plainhttp", json{{"version", "0.2.5"}, {"platforms", {{"linux-x86_64", {{"url", http_url}, {"signature", sig}}}}}}.dump(), "",
         "invalid release data: the archive is not offered over HTTPS"},
        {"otherplatform", R"({"version":"0.2.5","platforms":{"windows-x86_64":{"url":"https://h/a","signature":"s"}}})", "",
         "invalid release data: no release for linux-x86_64"},
        {"unsigned", R"({"version":"0.2.5","platforms":{"linux-x86_64":{"url":"https://h/a","signature":""}}})", "",
         "invalid release data: the archive is not signed"},
        {"broken", "{}", "500", "the update server answered 500"},
    };
    // Every case must fail check itself, before anything is downloaded. Only the start of the
    // error is compared, so details after it may vary.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        write_file(server_->www() / c.scenario / "release.json", c.body);
        // The "broken" case also writes a status file. Its expected error shows the server then
        // answers with that HTTP code.
        if (!c.status.empty()) write_file(server_->www() / c.scenario / "status", c.status);
        auto r = up::check(settings(c.scenario));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
    // Our server is not trusted without its authority.
    auto s = settings("none");
    // Without the test CA the server's certificate is not accepted, so even the "none" scenario
    // fails at connection.
    s.server.ca_file.reset();
    auto r = up::check(s);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("the update server cannot be reached: ")) << r.error();
}

TEST_F(Updater, DownloadsWithProgressInstallsAndSwitchesCurrent) {
    auto name = make_archive("0.2.5");
    offer("s", "0.2.5", name, sign(name));
    auto update = up::check(settings());
    ASSERT_TRUE(update && *update);

    // check succeeded just above, so any failure here comes from download or install.
    auto run = download_and_install(settings(), **update, layout());
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(run.switches, 1);

    // Started with the size, a Progress per chunk adding up to it, Finished last.
    const auto size = fs::file_size(server_->www() / "files" / name);
    // Needs at least started, one progress event and finished.
    ASSERT_GE(run.events.size(), 3u);
    EXPECT_EQ(run.events.front().kind, up::ProgressEvent::Kind::started);
    EXPECT_EQ(run.events.front().content_length, size);
    EXPECT_EQ(run.events.back().kind, up::ProgressEvent::Kind::finished);
    std::uint64_t sum = 0;
    // Every event between the first and the last must be progress. Their chunk lengths together
    // give the archive's byte count.
    for (size_t i = 1; i + 1 < run.events.size(); ++i) {
        EXPECT_EQ(run.events[i].kind, up::ProgressEvent::Kind::progress);
        sum += run.events[i].chunk_length;
    }
    EXPECT_EQ(sum, size);

    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/0.2.5");
    EXPECT_EQ(*run.result, root_ / "current/sealdesk-offline");
    EXPECT_EQ(read_file(root_ / "current/sealdesk-offline"), "#!/bin/sh\necho new\n");
    // The program must be executable after install, not only present.
    EXPECT_EQ(access((root_ / "current/sealdesk-offline").c_str(), X_OK), 0);
    EXPECT_EQ(read_file(root_ / "current/binaries/engine.jar"), "jar");  // the link inside is kept
    EXPECT_FALSE(fs::exists(root_ / "versions/0.2.5/install.sh"));
    // The old version stays on disk, next to the new one.
    EXPECT_EQ(read_file(root_ / "versions/0.2.4/sealdesk-offline"), "old program\n");
    // The tree is what tar packed, checked by diff rather than by us.
    EXPECT_EQ(sh("diff -r --exclude=install.sh " +
                 quote((dir_ / "build/0.2.5/sealdesk-offline-0.2.5").string()) + " " +
                 quote((root_ / "versions/0.2.5").string())).rc, 0);
    // No hidden staging, partial or link leftovers remain at the root after a good install.
    for (const auto& e : fs::directory_iterator(root_)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
}

TEST_F(Updater, BadSignaturesAreRefusedAfterFinishedWithNothingUnpacked) {
    auto name = make_archive("0.2.5");
    const auto file = server_->www() / "files" / name;
    const std::string good = sign(name);
    const std::string by_other = sign(name, "other");
    std::string new_comment = good;
    // 16 is the length of "sealdesk release". Changing the case keeps the length but breaks the
    // signature over the trusted comment.
    new_comment.replace(new_comment.find("sealdesk release"), 16, "sealdesk RELEASE");
    const std::string bytes = read_file(file);
    std::string tampered = bytes;
    // Flips the lowest bit of the middle byte, so the archive still has its size but no longer
    // matches the signature.
    tampered[tampered.size() / 2] ^= 0x01;

    // [what, signature, archive bytes, start of the error]
    struct Case {
        std::string what, signature, archive, error;
    };
    const Case cases[] = {
        {"tampered archive", good, tampered, "signature verification failed: the archive does not match"},
        {"another key", by_other, bytes, "the signature was made with another key"},
        {"trusted comment changed", new_comment, bytes, "signature verification failed: the trusted comment"},
        {"not a signature", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", bytes, "the signature is not in minisign's form"},
    };
    // Each case replaces the archive bytes on the server and offers the given signature. Download
    // must finish (the last event is finished) before verification refuses, and nothing may be
    // switched or unpacked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.archive);
        offer("s", "0.2.5", name, c.signature);
        auto update = up::check(settings());
        ASSERT_TRUE(update && *update);
        auto run = download_and_install(settings(), **update, layout());
        ASSERT_FALSE(run.result.has_value());
        EXPECT_TRUE(run.result.error().starts_with(c.error)) << run.result.error();
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.back().kind, up::ProgressEvent::Kind::finished);
        EXPECT_EQ(run.switches, 0);
        expect_untouched();
    }
    // An empty or broken built-in key is refused before anything is read.
    for (const char* key : {"", "   ", "RW"}) {
        auto r = up::verify_minisign(file, good, key);
        ASSERT_FALSE(r.has_value()) << key;
        EXPECT_EQ(r.error(), "the built-in public key is not a minisign key");
    }
    // The real key parses, and the in-memory variant accepts the untouched bytes with the good
    // signature.
    ASSERT_TRUE(up::read_minisign_key(public_key()).has_value());
    EXPECT_TRUE(up::verify_minisign_bytes(bytes, good, public_key()).has_value());
    // minisign itself agrees about the tampered archive.
    write_file(file, tampered);
    // The same signature on the tampered file is checked with the minisign tool, fed through a
    // heredoc on stdin.
    EXPECT_NE(sh("minisign -V -q -p " + quote((dir_ / "keys/ours.pub").string()) + " -m " + quote(file.string()) +
                 " -x /dev/stdin <<'EOF'\n" + good + "EOF\n").rc, 0);
}

TEST_F(Updater, HostileArchivesAreRefusedAndWriteNothingOutside) {
    // Signed with our key: the signature holds, the unpacking must refuse.
    const std::string make = R"(
import io, sys, tarfile
out, kind = sys.argv[1], sys.argv[2]
top = 'sealdesk-offline-0.2.5/'
def add(t, name, data=b'x', **kw):
    i = tarfile.TarInfo(name); i.size = len(data); i.mode = 0o755
    for k, v in kw.items(): setattr(i, k, v)
    t.addfile(i, io.BytesIO(data) if i.type == tarfile.REGTYPE else None)
with tarfile.open(out, 'w:gz', format=tarfile.GNU_FORMAT) as t:
    add(t, top + ('other' if kind == 'noprogram' else 'sealdesk-offline'), b'#!/bin/sh\n')
    if kind == 'dotdot': add(t, top + '../../../escaped', b'evil')
    if kind == 'absolute': add(t, ')" + (dir_ / "abs-escaped").string() + R"(', b'evil')
    if kind == 'outside': add(t, 'other-folder/escaped', b'evil')
    if kind == 'symlink': add(t, top + 'binaries/jre', type=tarfile.SYMTYPE, linkname='../../../..')
    if kind == 'abslink': add(t, top + 'binaries/jre', type=tarfile.SYMTYPE, linkname='/usr/lib')
    if kind == 'hardlink': add(t, top + 'binaries/pw', type=tarfile.LNKTYPE, linkname='/etc/passwd')
    if kind == 'fifo': add(t, top + 'pipe', type=tarfile.FIFOTYPE)
    if kind == 'setuid': add(t, top + 'binaries/tool', b'#!/bin/sh\n', mode=0o6777)
    if kind == 'linkchain':
        add(t, top + 's', type=tarfile.SYMTYPE, linkname='a/a/a/a/../../../..')
        add(t, top + 'a', type=tarfile.SYMTYPE, linkname='.')
    if kind == 'twice': add(t, top + 'sealdesk-offline', b'#!/bin/sh\n')
)";
    // The script is run once per kind. Each run writes a GNU-format tar.gz with the program entry
    // plus the one hostile entry its kind adds.
    write_file(dir_ / "make.py", make);
    // [kind, start of the error; "" for accepted]
    const std::pair<std::string, std::string> cases[] = {
        {"dotdot", "archive entry with \"..\": sealdesk-offline-0.2.5/../../../escaped"},
        {"absolute", "archive entry with an absolute path: /"},
        {"outside", "archive entry outside sealdesk-offline-0.2.5/: other-folder/escaped"},
        {"symlink", "archive link leaving the folder: sealdesk-offline-0.2.5/binaries/jre -> ../../../.."},
        {"abslink", "archive link leaving the folder: sealdesk-offline-0.2.5/binaries/jre -> /usr/lib"},
        {"hardlink", "archive link leaving the folder: sealdesk-offline-0.2.5/binaries/pw"},
        {"fifo", "archive entry that is not a file, folder or link: sealdesk-offline-0.2.5/pipe"},
        // Each text stays inside; through `a -> .` the first one leaves.
        {"linkchain", "archive link leaving the folder: sealdesk-offline-0.2.5/s -> a/a/a/a/../../../.."},
        // The entry's own name in the disk side's refusal.
        {"twice", "cannot unpack sealdesk-offline-0.2.5/sealdesk-offline: "},
    };
    const std::string name = "sealdesk-offline-0.2.5-linux-x86_64.tar.gz";
    const auto file = server_->www() / "files" / name;
    fs::create_directories(file.parent_path());
    // Each archive is signed with our key, so only the unpacking can refuse it. The three escape
    // targets checked below must not exist after any case.
    for (const auto& [kind, error] : cases) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(sh("python3 " + quote((dir_ / "make.py").string()) + " " + quote(file.string()) + " " + kind).rc, 0);
        // Removes the old signature file before the next archive is signed.
        fs::remove(file.string() + ".minisig");
        offer("s", "0.2.5", name, sign(name));
        auto update = up::check(settings());
        ASSERT_TRUE(update && *update);
        auto run = download_and_install(settings(), **update, layout());
        ASSERT_FALSE(run.result.has_value());
        EXPECT_TRUE(run.result.error().starts_with(error)) << run.result.error();
        EXPECT_EQ(run.switches, 0);
        expect_untouched();
        EXPECT_FALSE(fs::exists(dir_ / "abs-escaped"));
        EXPECT_FALSE(fs::exists(root_.parent_path() / "escaped"));
        EXPECT_FALSE(fs::exists(root_ / "escaped"));
    }

    // Set-id bits and write access for others are dropped; an archive without
    // the program is refused.
    ASSERT_EQ(sh("python3 " + quote((dir_ / "make.py").string()) + " " + quote(file.string()) + " noprogram").rc, 0);
    fs::remove(file.string() + ".minisig");
    offer("s", "0.2.5", name, sign(name));
    auto update = up::check(settings());
    // check is not asserted here; the same offer flow succeeded in every loop case above.
    auto refused = download_and_install(settings(), **update, layout());
    ASSERT_FALSE(refused.result.has_value());
    // The program entry is required. An archive holding only other files is refused with this
    // exact message.
    EXPECT_EQ(refused.result.error(), "the release archive holds no sealdesk-offline program");
    expect_untouched();

    ASSERT_EQ(sh("python3 " + quote((dir_ / "make.py").string()) + " " + quote(file.string()) + " setuid").rc, 0);
    fs::remove(file.string() + ".minisig");
    offer("s", "0.2.5", name, sign(name));
    update = up::check(settings());
    auto run = download_and_install(settings(), **update, layout());
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    struct stat st{};
    ASSERT_EQ(stat((root_ / "versions/0.2.5/binaries/tool").c_str(), &st), 0);
    // Mode 6777 becomes 0755: setuid, setgid and write for group and others are all cleared.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Updater, DownloadsTooLargeStalledOrShortEndWithNothingLeft) {
    auto name = make_archive("0.2.5");
    const auto size = static_cast<std::int64_t>(fs::file_size(server_->www() / "files" / name));
    const std::string sig = sign(name);
    // [what, path on the server, size in the release data (0: none), start of the error]
    struct Case {
        std::string what, path;
        std::int64_t size;
        std::string error;
    };
    const Case cases[] = {
        {"endless body, no size given: the cap", "/endless/" + name, 0, "the download is larger than the 1048576 bytes expected"},
        {"endless body past the given size", "/endless/" + name, size, fmt::format("the download is larger than the {} bytes expected", size)},
        {"announced beyond the given size", "/files/" + name, size - 1, fmt::format("the download is larger than the {} bytes expected", size - 1)},
        {"shorter than the given size", "/files/" + name, size + 1, fmt::format("the download ended after {} of {} bytes", size, size + 1)},
        {"2 bytes a second", "/trickle/" + name, 0, "the download stalled: less than 1024 bytes in 2 seconds"},
    };
    auto s = settings();
    // 1 << 20 = 1048576 bytes, the cap used when the release data gives no size.
    s.limits.max_bytes = 1 << 20;
    // A download that gets less than 1024 bytes within 2 seconds is treated as stalled.
    s.limits.stall_seconds = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json platform = {{"url", server_->origin() + c.path}, {"signature", sig}};
        // A size of 0 in the table means no size key at all. The limit then falls back to
        // max_bytes, as the first case's message shows.
        if (c.size) platform["size"] = c.size;
        write_file(server_->www() / "s/release.json",
                   json{{"version", "0.2.5"}, {"platforms", {{"linux-x86_64", platform}}}}.dump());
        auto update = up::check(s);
        ASSERT_TRUE(update && *update);
        // Each failed case must leave no staging or partial folder behind, which expect_untouched
        // checks.
        auto run = download_and_install(s, **update, layout());
        ASSERT_FALSE(run.result.has_value());
        EXPECT_TRUE(run.result.error().starts_with(c.error)) << run.result.error();
        EXPECT_EQ(run.switches, 0);
        expect_untouched();
    }
    // The size given and met: installed.
    offer("s", "0.2.5", name, sig);
    auto doc = json::parse(read_file(server_->www() / "s/release.json"));
    // Sets the size to the archive's exact byte count, so the limit is met exactly and the install
    // succeeds.
    doc["platforms"]["linux-x86_64"]["size"] = size;
    write_file(server_->www() / "s/release.json", doc.dump());
    auto update = up::check(s);
    ASSERT_TRUE(update && *update);
    EXPECT_EQ((*update)->offer.size, static_cast<std::uint64_t>(size));
    auto run = download_and_install(s, **update, layout());
    EXPECT_TRUE(run.result.has_value()) << run.result.error();
}

// Runs `body` in a child process with a private tmpfs of `megabytes` mounted on
// `dir`; returns what the child reported as failed, or nullopt when no private
// mount can be made here.
std::optional<std::string> on_small_disk(const fs::path& dir, int megabytes, const std::function<std::string()>& body) {
    // The folder must exist before the tmpfs can be mounted on it.
    fs::create_directories(dir);
    int out[2];
    // The pipe carries the child's failure text back; the child's gtest results are not seen by
    // the parent.
    if (pipe(out) != 0) return "no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        auto mounted = [&] {
            // A plain mount namespace needs privilege. Without it, a user namespace maps the
            // caller to root inside, which allows the mount.
            if (unshare(CLONE_NEWNS) != 0) {
                uid_t uid = getuid();
                gid_t gid = getgid();
                if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
                // setgroups must be set to "deny" before an unprivileged process may write
                // gid_map.
                std::ofstream("/proc/self/setgroups") << "deny";
                std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
                std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
            }
            // Making every mount private keeps the tmpfs from propagating to the parent's mount
            // namespace.
            if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
            const std::string opts = "size=" + std::to_string(megabytes) + "m";
            return mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
        };
        // Exit code 77 tells the parent that no private mount could be made, so the test is
        // skipped rather than failed.
        if (!mounted()) _exit(77);
        std::string failures = body();
        (void)!write(out[1], failures.data(), failures.size());
        _exit(0);
    }
    // The parent closes its own write end, so read sees end of file once the child exits.
    close(out[1]);
    std::string failures;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Any exit other than 0 or 77, or a signal, is reported as a failure text.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended with status " + std::to_string(status);
    return failures;
}

TEST_F(Updater, AFullDiskFailsTheUpdateAndLeavesTheInstallAsItWas) {
    // [what, files added to the release, start of the error]
    struct Case {
        std::string what, fill, error;
    };
    // Each fill is made in the top folder before packing, so the size of the archive depends on
    // how well the added file compresses.
    const Case cases[] = {
        // 48 MiB that do not compress fill the 40 MiB disk while downloading.
        {"download", "head -c 50331648 /dev/urandom > binaries/big.bin", "not enough disk space to store the download"},
        // 64 MiB of zeros: a small download refused before it is unpacked.
        {"space check", "head -c 67108864 /dev/zero > binaries/big.bin",
         "not enough disk space to install the update: it needs "},
    };
    const fs::path disk = dir_ / "disk";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto name = make_archive("0.2.5", "#!/bin/sh\necho new\n", c.fill);
        offer("s", "0.2.5", name, sign(name));
        // The install, the staging folder and the download all live on the 40 MiB tmpfs inside the
        // child.
        auto failures = on_small_disk(disk, 40, [&]() -> std::string {
            const fs::path root = disk / "opt/corvane-sealdesk";
            make_install(root);
            auto update = up::check(settings());
            if (!update || !*update) return "no update offered";
            // The child uses its own install root, located through versions/0.2.4 inside the
            // tmpfs.
            auto run = download_and_install(settings(), **update, layout(root));
            std::string out;
            if (run.result) out += "installed\n";
            else if (!run.result.error().starts_with(c.error)) out += "error: " + run.result.error() + "\n";
            if (run.switches != 0) out += "the engine was stopped\n";
            expect_untouched(root);  // EXPECT failures in the child are reported through its text
            // Failed EXPECTs inside the child only show up in the child's gtest state, so they are
            // turned into text for the parent.
            if (::testing::Test::HasFailure()) out += "the install changed\n";
            return out;
        });
        // nullopt means the child exited with 77.
        if (!failures) GTEST_SKIP() << "no private tmpfs can be mounted here";
        EXPECT_EQ(*failures, "");
    }

    // Past the check, the disk fills while unpacking: every failed or short
    // write is a failure, not a file of zeros.
    auto name = make_archive("0.2.5", "#!/bin/sh\necho new\n", "head -c 16777216 /dev/zero > binaries/big.bin");
    auto failures = on_small_disk(disk, 8, [&]() -> std::string {
        // Unpacks straight onto the 8 MiB tmpfs, so the 16 MiB of zeros run out of space during
        // writing rather than at a space check.
        auto r = up::unpack_archive(server_->www() / "files" / name, disk, {"sealdesk-offline-0.2.5", {}});
        if (r) return "unpacked onto a full disk\n";
        // Only this exact message counts as a pass; any other error is reported with its text.
        return r.error() == "not enough disk space to unpack the update" ? "" : "error: " + r.error() + "\n";
    });
    if (!failures) GTEST_SKIP() << "no private tmpfs can be mounted here";
    EXPECT_EQ(*failures, "");
}

TEST_F(Updater, KeepsOneVersionBackRefreshesShareAndRollsBack) {
    // Two older versions besides the running one; after the update only the running and the new
    // version are kept.
    for (const char* old : {"0.2.2", "0.2.3"}) write_file(root_ / "versions" / old / "sealdesk-offline", "older\n");
    auto name = make_archive("0.2.5");
    offer("s", "0.2.5", name, sign(name));
    auto update = up::check(settings());
    ASSERT_TRUE(update && *update);
    auto run = download_and_install(settings(), **update, layout());
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(names_in(root_ / "versions"), (std::vector<std::string>{"0.2.4", "0.2.5"}));
    EXPECT_EQ(names_in(root_), (std::vector<std::string>{"current", "versions"}));

    // The desktop entry starts the launcher; the icons are the new version's.
    const fs::path data = dir_ / "home/.local/share";
    // An old icon is placed first so the cmp below shows that it was replaced by the new version's
    // file.
    write_file(data / "icons/hicolor/48x48/apps/sealdesk-offline.png", "icon 0.2.4");
    const fs::path launcher = dir_ / "home/.local/bin/sealdesk-offline";
    // Writes the share files from the new version into the data folder, with Exec pointing at the
    // launcher path.
    ASSERT_TRUE(up::refresh_share(root_ / "versions/0.2.5", data, launcher).has_value());
    EXPECT_EQ(read_file(data / "applications/sealdesk-offline.desktop"),
              "[Desktop Entry]\nType=Application\nName=Sealdesk 0.2.5\nExec=" + launcher.string() + "\n");
    auto valid = sh("desktop-file-validate " + quote((data / "applications/sealdesk-offline.desktop").string()) + " 2>&1");
    EXPECT_EQ(valid.rc, 0) << valid.out;
    EXPECT_EQ(sh("cmp " + quote((data / "icons/hicolor/48x48/apps/sealdesk-offline.png").string()) + " " +
                 quote((root_ / "versions/0.2.5/share/icons/hicolor/48x48/apps/sealdesk-offline.png").string())).rc, 0);

    // The new version did not start: back to the running one, the new one gone.
    ASSERT_TRUE(up::roll_back(layout(), "0.2.5").has_value());
    expect_untouched();
    EXPECT_EQ(read_file(root_ / "current/sealdesk-offline"), "old program\n");
}

TEST_F(Updater, LeftoversOfFailedOrKilledUpdatesAreRemoved) {
    // A child that exits at once gives a pid that is no longer alive, so leftovers tagged with it
    // count as abandoned.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string d = std::to_string(dead);
    const std::string alive = std::to_string(getpid());
    write_file(root_ / (".staging-" + d + "-a1b2c3/release.tar.gz"), "half");
    write_file(root_ / ("versions/.partial-" + d + "-0.2.5-a1b2c3/sealdesk-offline"), "half");
    // This folder name has no pid, and it is removed too, as the versions check below expects.
    write_file(root_ / "versions/.partial-0.2.5-Xy12Zq/sealdesk-offline", "half");  // the installer's
    write_file(root_ / ("versions/.old-" + d + "-0.2.5-a1b2c3/v/sealdesk-offline"), "old");
    fs::create_symlink("versions/0.2.5", root_ / (".current-" + d));
    // Tagged with this live process's pid, so remove_leftovers must keep it.
    write_file(root_ / (".staging-" + alive + "-busy/release.tar.gz"), "still downloading");
    up::remove_leftovers(layout());
    // Everything tagged with the dead pid is gone, including the .current- link; only the live
    // staging folder remains besides the install.
    EXPECT_EQ(names_in(root_), (std::vector<std::string>{".staging-" + alive + "-busy", "current", "versions"}));
    EXPECT_EQ(names_in(root_ / "versions"), std::vector<std::string>{"0.2.4"});

    // A download killed half-way leaves its staging folder; the next start removes it.
    auto name = make_archive("0.2.5", "#!/bin/sh\n", "head -c 4194304 /dev/urandom > binaries/big.bin");
    offer("s", "0.2.5", name, sign(name));
    write_file(server_->www() / "slow", "");
    // The live staging folder is removed by hand so the final expect_untouched sees only current
    // and versions.
    fs::remove_all(root_ / (".staging-" + alive + "-busy"));
    // The child runs a full update while the parent waits for its staging file to grow, then kills
    // it mid-download.
    pid_t child = fork();
    if (child == 0) {
        auto update = up::check(settings());
        if (update && *update) (void)download_and_install(settings(), **update, layout());
        _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool started = false;
    // Polls for up to 30 seconds for a staging folder whose release.tar.gz has at least one byte.
    while (!started && std::chrono::steady_clock::now() < deadline) {
        for (const auto& e : fs::directory_iterator(root_))
            if (e.path().filename().string().starts_with(".staging-") && fs::exists(e.path() / "release.tar.gz") &&
                fs::file_size(e.path() / "release.tar.gz") > 0)
                started = true;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(started) << "the download did not start";
    // The killed download left its staging folder behind.
    EXPECT_NE(names_in(root_), (std::vector<std::string>{"current", "versions"}));
    // The child is dead by now, so its pid is no longer alive and its staging folder counts as a
    // leftover.
    up::remove_leftovers(layout());
    expect_untouched();
}

TEST_F(Updater, CopiesThatCannotUpdateThemselvesAreOfferedNothing) {
    auto name = make_archive("0.2.5");
    offer("s", "0.2.5", name, sign(name));
    // A lone program without versions/ or current, as in a build tree.
    write_file(dir_ / "build-tree/sealdesk-offline", "x");
    // [program, start of the reason; "" for the archive install that is offered 0.2.5]
    const std::pair<fs::path, std::string> cases[] = {
        {"/usr/lib/corvane-sealdesk/sealdesk-offline", "This copy of Corvane Sealdesk Offline was installed by the system's package manager."},
        {dir_ / "build-tree/sealdesk-offline", "This copy of Corvane Sealdesk Offline cannot update itself"},
        {root_ / "current/sealdesk-offline", ""},
    };
    for (const auto& [program, reason] : cases) {
        SCOPED_TRACE(program.string());
        std::string why;
        // `why` receives the reason an install cannot update. The result is an empty optional for
        // those copies and an offer for the archive install.
        auto r = up::check_for(settings(), program, why);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(why.starts_with(reason)) << why;
        EXPECT_EQ(r->has_value(), reason.empty());
        if (*r) {
            EXPECT_EQ((*r)->version, "0.2.5");
        }
    }
    // Only the archive install asked the server.
    auto log = read_file(server_->request_log());
    // One line per request: the two copies that cannot update must not contact the server.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(InstallLayout, OnlyAnArchiveInstallUpdatesItself) {
    // The pid in the folder name keeps parallel runs apart.
    auto dir = fs::path(::testing::TempDir()) / ("layout-" + std::to_string(getpid()));
    fs::remove_all(dir);
    write_file(dir / "root/versions/0.2.4/sealdesk-offline", "x");
    fs::create_directory_symlink("versions/0.2.4", dir / "root/current");
    write_file(dir / "build/sealdesk-offline", "x");

    // Started through the current link, the layout still resolves to the real root and the real
    // version folder.
    auto ok = sealdesk::updater::locate_install(dir / "root/current/sealdesk-offline");  // started through the link
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->root, fs::canonical(dir / "root"));
    EXPECT_EQ(ok->running_dir, fs::canonical(dir / "root/versions/0.2.4"));

    // A program under /usr/lib is taken as a package manager install and refused with a fixed
    // message.
    auto packaged = sealdesk::updater::locate_install("/usr/lib/corvane-sealdesk/sealdesk-offline");
    ASSERT_FALSE(packaged.has_value());
    EXPECT_EQ(packaged.error(),
              "This copy of Corvane Sealdesk Offline was installed by the system's package manager. "
              "Please update it through the package manager (for example with apt).");

    // A program outside any versions/current layout cannot update itself.
    auto dev = sealdesk::updater::locate_install(dir / "build/sealdesk-offline");
    ASSERT_FALSE(dev.has_value());
    EXPECT_TRUE(dev.error().starts_with("This copy of Corvane Sealdesk Offline cannot update itself")) << dev.error();
    fs::remove_all(dir);
}

}  // namespace
