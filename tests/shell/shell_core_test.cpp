// The shell's fixed rules: what the pages may ask of the shell, which URLs
// the opener takes, where the web view may go, how pages are served.
#include "history/download_names.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_messages.hpp"
#include "shell/context.hpp"
#include "shell/main_thread.hpp"
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <thread>
#include <vector>

using namespace sealdesk::shell;
using namespace sealdesk::history;

// Checks the shell's fixed rules, table by table, through the functions that decide them. The
// rules cover which bridge calls a page may make, which URLs go to the opener, where the web view
// may navigate, and how assets are found and typed. Other tests read the app context and version,
// turn suggested download names into files that are reserved and never overwritten, and parse
// bridge messages into calls. More check how each call's origin is judged and refused, and how
// answers are wrapped. The last test shows that work posted from a worker thread waits for the
// main context and runs there, with its clean-up.
TEST(ShellPermissions, GrantDecidesEachCallByWindowAndOrigin) {
    struct Case {
        const char* call;
        const char* window;
        Origin origin;
        bool allowed;
    };
    // Matching is exact. A trailing space, an upper-case plugin name or a window named "mainx" all
    // lose, and a remote origin loses even the calls that the local page gets.
    const std::vector<Case> cases = {
        // What the pages use.
        {"plugin:event|listen", "main", Origin::local, true},
        {"plugin:event|unlisten", "main", Origin::local, true},
        {"plugin:process|exit", "main", Origin::local, true},
        {"plugin:process|restart", "main", Origin::local, true},
        {"plugin:updater|check", "main", Origin::local, true},
        {"plugin:updater|download_and_install", "main", Origin::local, true},
        // The rest of the default sets.
        {"plugin:event|emit", "main", Origin::local, true},
        {"plugin:event|emit_to", "main", Origin::local, true},
        {"plugin:opener|open_url", "main", Origin::local, true},
        {"plugin:opener|reveal_item_in_dir", "main", Origin::local, true},
        {"plugin:updater|download", "main", Origin::local, true},
        {"plugin:updater|install", "main", Origin::local, true},
        // Not granted: opening local paths, changing or closing the window.
        {"plugin:opener|open_path", "main", Origin::local, false},
        {"plugin:window|set_title", "main", Origin::local, false},
        {"plugin:window|close", "main", Origin::local, false},
        {"plugin:webview|create_webview_window", "main", Origin::local, false},
        {"plugin:process|kill", "main", Origin::local, false},
        {"plugin:event|listen ", "main", Origin::local, false},
        {"plugin:EVENT|listen", "main", Origin::local, false},
        {"greet", "main", Origin::local, false},
        // Any other page or window gets nothing.
        {"plugin:event|listen", "main", Origin::remote, false},
        {"plugin:process|exit", "main", Origin::remote, false},
        {"plugin:opener|open_url", "main", Origin::remote, false},
        {"plugin:event|listen", "second", Origin::local, false},
        {"plugin:event|listen", "mainx", Origin::local, false},
    };
    for (const auto& c : cases) {
        // On failure each case prints its call, window and origin.
        EXPECT_EQ(shell_call_allowed(c.call, c.window, c.origin), c.allowed)
            << c.call << " from window " << c.window << (c.origin == Origin::local ? " (local)" : " (remote)");
    }
}

TEST(ShellPermissions, OpenerTakesOnlyWebMailAndPhoneUrls) {
    // Only http and https with a host pass, with the scheme in any case, plus mailto and tel that
    // have content. A missing "//", an empty host, leading text, a look-alike scheme and the app's
    // own scheme are all refused.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://example.org/", true},
        {"http://example.org", true},
        {"HTTPS://Example.org/a?b#c", true},
        {"https://user@example.org/", true},
        {"mailto:someone@example.org", true},
        {"tel:+4912345", true},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,hi", false},
        {"sealdesk://localhost/index.html", false},
        {"ftp://example.org/", false},
        {"https:example.org", false},
        {"https://", false},
        {"https:///path", false},
        {" https://example.org/", false},
        {"-https://example.org/", false},
        {"https-evil://example.org/", false},
        {"mailto:", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(opener_url_allowed(url), allowed) << url;
}

TEST(ShellPermissions, WebViewStaysOnTheApplicationsPages) {
    // Only the exact host localhost on the app scheme passes, with no port and no longer host.
    // about:blank and about:srcdoc pass, and blob URLs pass only when the origin they wrap is the
    // app's.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"sealdesk://localhost/", true},
        {"sealdesk://localhost/dashboard.html?x=1", true},
        {"about:blank", true},
        {"about:srcdoc", true},
        {"blob:sealdesk://localhost/0b7c", true},
        {"sealdesk://localhost.evil/", false},
        {"sealdesk://localhost:8080/", false},
        {"sealdesk://other/", false},
        {"https://example.org/", false},
        {"file:///home/user/doc.pdf", false},
        {"data:text/html,hi", false},
        {"blob:https://example.org/0b7c", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(navigation_allowed(url), allowed) << url;
    // This differs from navigation_allowed: a blank frame may be entered but gets no app-page
    // standing.
    EXPECT_FALSE(is_app_page("about:blank")) << "a blank frame never counts as the application's page";
    // Files handed out as data: links are saved, never shown.
    EXPECT_TRUE(saved_as_download("data:application/pdf;base64,JVBERi0="));
    // The data scheme is matched without regard to case.
    EXPECT_TRUE(saved_as_download("DATA:text/html,hi"));
    EXPECT_FALSE(saved_as_download("blob:sealdesk://localhost/0b7c"));
    // Only a leading scheme counts; "data:" inside another URL does not.
    EXPECT_FALSE(saved_as_download("https://example.org/data:x"));
}

TEST(ShellAssets, PathsAndTypes) {
    EXPECT_EQ(asset_path_for("/"), "/index.html");
    // The empty path and the root both map to the start page; any other path passes through
    // unchanged.
    EXPECT_EQ(asset_path_for(""), "/index.html");
    EXPECT_EQ(asset_path_for("/lib/pdfjs/pdf.min.js"), "/lib/pdfjs/pdf.min.js");

    // The type follows the extension of the last path segment in any case, as with .SVG.
    // "/dir.js/file" has its dot only in a directory name, so it falls back to octet-stream.
    const std::vector<std::pair<const char*, const char*>> types = {
        {"/index.html", "text/html"},         {"/main.js", "text/javascript"},
        {"/lib/pdfjs/pdf.worker.min.js", "text/javascript"}, {"/styles.css", "text/css"},
        {"/icons.html", "text/html"},         {"/logo.SVG", "image/svg+xml"},
        {"/licenses/feather-icons.txt", "text/plain"}, {"/noext", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : types) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(ShellAssets, EmbeddedTableHoldsThePagesByteForByte) {
    const AssetTable& table = embedded_assets();
    const Asset* index = table.find("/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_NE(index->bytes().find("<html"), std::string_view::npos);
    EXPECT_EQ(table.find("/no-such-page.html"), nullptr);
    // Lookups need the exact key with its leading slash.
    EXPECT_EQ(table.find("index.html"), nullptr) << "keys carry the leading slash";
    // Walks the raw array through count and files, so no entry escapes the check.
    for (size_t i = 0; i < table.count; ++i) {
        EXPECT_TRUE(table.files[i].path.starts_with("/")) << table.files[i].path;
        EXPECT_FALSE(table.files[i].path.find("/.") != std::string_view::npos) << "hidden files stay out";
    }
}

TEST(ShellContext, IdentityWindowAndScripts) {
    auto ctx = build_app_context(embedded_assets());
    // The result is expected-like; error() gives the reason when building fails.
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->product_name, "Corvane Sealdesk Offline");
    EXPECT_EQ(ctx->identifier, "com.corvane.sealdesk.offline");
    EXPECT_EQ(ctx->version, "0.2.4");
    EXPECT_EQ(ctx->package.version.major, 0);
    EXPECT_EQ(ctx->package.version.minor, 2);
    EXPECT_EQ(ctx->package.version.patch, 4);
    EXPECT_EQ(ctx->package.package_name, "sealdesk-offline");
    EXPECT_EQ(ctx->window.label, "main");
    EXPECT_EQ(ctx->window.start_page, "index.html");
    EXPECT_EQ(ctx->window.title, "Corvane Sealdesk \u2014 Offline");
    EXPECT_EQ(ctx->window.width, 1280);
    EXPECT_EQ(ctx->window.height, 800);
    EXPECT_EQ(ctx->window.min_width, 1024);
    EXPECT_EQ(ctx->window.min_height, 700);
    EXPECT_FALSE(ctx->window.zoom_hotkeys);
    // The core script must come first and the freezing one last, since a frozen object takes no
    // new properties from later scripts.
    ASSERT_EQ(ctx->scripts.size(), 5u);
    EXPECT_NE(ctx->scripts[0].find("'__SHELL__'"), std::string_view::npos) << "the core script defines the object";
    EXPECT_NE(ctx->scripts[4].find("Object.freeze(window.__SHELL__)"), std::string_view::npos) << "frozen last";
}

TEST(ShellContext, VersionMustBeSemantic) {
    // A version needs exactly three numeric parts without leading zeros or a "v" prefix. A "-"
    // prerelease or "+" build suffix may follow.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"0.2.4", true}, {"10.0.1-beta.2", true}, {"1.2.3+build", true},
        {"0.2", false},  {"0.2.4.0", false},      {"v0.2.4", false},
        {"01.2.3", false}, {"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(parse_version(text).has_value(), ok) << text;
}

TEST(ShellDownloads, SuggestedNamesBecomePlainFileNames) {
    // A name is cut down to its last segment after "/" or "\". Names that are empty, blank or only
    // ".." become "download". Control characters are dropped, outer spaces are trimmed, and an
    // invalid byte becomes U+FFFD (EF BF BD in UTF-8).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report_signed.pdf", "report_signed.pdf"},
        {"../../etc/passwd", "passwd"},
        {"a/b/Batch of 4 PDFs.zip", "Batch of 4 PDFs.zip"},
        {"C:\\Users\\x\\doc.pdf", "doc.pdf"},
        {"..", "download"},
        {"dir/..", "download"},
        {"", "download"},
        {"   ", "download"},
        {"line\nbreak\t.pdf", "linebreak.pdf"},
        {"  spaced.pdf  ", "spaced.pdf"},
        {std::string("bad\xff.pdf"), "bad\xEF\xBF\xBD.pdf"},
    };
    for (const auto& [suggested, plain] : cases) EXPECT_EQ(plain_download_name(suggested), plain) << suggested;

    // A long name keeps its extension and is cut at a character boundary.
    std::string stem;
    // 200 two-byte characters plus ".pdf" make 404 bytes. The result must be at most 240 bytes and
    // still end in a whole é before the extension.
    for (int i = 0; i < 200; ++i) stem += "\xC3\xA9";  // é, two bytes
    std::string name = plain_download_name(stem + ".pdf");
    EXPECT_LE(name.size(), 240u);
    EXPECT_TRUE(name.ends_with("\xC3\xA9.pdf")) << name;
}

TEST(ShellDownloads, NamesAreNeverTakenTwice) {
    namespace fs = std::filesystem;
    // The process id in the name keeps parallel runs apart, and remove_all clears leftovers from
    // an earlier run.
    fs::path dir = fs::temp_directory_path() / ("sealdesk-dl-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    { std::ofstream(dir / "a.pdf") << "keep"; }
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {
        // The test writes nothing itself, yet each call gets the next number, so reserve_download
        // must take each name on disk.
        auto p = reserve_download(dir, "a.pdf");
        ASSERT_TRUE(p) << p.error();
        got.push_back(p->filename().string());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a (1).pdf", "a (2).pdf", "a (3).pdf"}));
    std::ifstream in(dir / "a.pdf");
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "keep");
    // Without an extension the counter goes at the end: "notes (1)".
    auto plain = reserve_download(dir, "notes");
    ASSERT_TRUE(plain);
    EXPECT_EQ(reserve_download(dir, "notes")->filename(), "notes (1)");
    // A missing directory is an error and is not created.
    EXPECT_FALSE(reserve_download(dir / "missing", "x.pdf"));
    fs::remove_all(dir);
}

TEST(ShellBridge, MessagesAreReadIntoCalls) {
    struct Case {
        std::string text;
        const char* error;  // nullptr: read
        const char* cmd;
        const char* args;   // the arguments as JSON text, or nullptr for bytes
        const char* nonce;
    };
    // 600 nested arrays must be refused like broken JSON, so nesting is bounded below that depth.
    const std::string deep = "{\"cmd\":\"greet\",\"args\":" + std::string(600, '[') + std::string(600, ']') + "}";
    // Missing args read as "{}" and a missing or non-string nonce as "". Keys keep their written
    // order and 2.0 stays 2.0 when dumped. A base64 "bytes" field yields a byte payload instead of
    // JSON args.
    const std::vector<Case> cases = {
        {R"({"cmd":"greet","args":{"name":"a","b":[1,2.0]},"nonce":"n1"})", nullptr, "greet", R"({"name":"a","b":[1,2.0]})", "n1"},
        {R"({"cmd":"list_certificates"})", nullptr, "list_certificates", "{}", ""},
        {R"({"args":{"z":1,"a":2},"cmd":"x","nonce":7})", nullptr, "x", R"({"z":1,"a":2})", ""},
        {R"({"cmd":"plugin:event|listen","bytes":"AAEC/w=="})", nullptr, "plugin:event|listen", nullptr, ""},
        {"[1]", "IPC message is not a JSON object", nullptr, nullptr, nullptr},
        {"{\"cmd\":", "IPC message is not a JSON object", nullptr, nullptr, nullptr},
        {"", "IPC message is not a JSON object", nullptr, nullptr, nullptr},
        {deep, "IPC message is not a JSON object", nullptr, nullptr, nullptr},
        {R"({"args":{}})", "IPC message without a command name", nullptr, nullptr, nullptr},
        {R"({"cmd":["greet"]})", "IPC message without a command name", nullptr, nullptr, nullptr},
        {R"({"cmd":"greet","bytes":12})", "IPC bytes payload is not base64 text", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        auto m = parse_message(std::string(c.text));
        if (c.error) {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error(), c.error);
            continue;
        }
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->cmd, c.cmd);
        EXPECT_EQ(m->nonce, c.nonce);
        if (c.args) {
            // args holds either parsed JSON or raw bytes, never both.
            ASSERT_TRUE(std::holds_alternative<sealdesk::json_io::json>(m->args));
            EXPECT_EQ(std::get<sealdesk::json_io::json>(m->args).dump(), c.args);
        } else {
            ASSERT_TRUE(std::holds_alternative<sealdesk::BytesPayload>(m->args));
            EXPECT_EQ(std::get<sealdesk::BytesPayload>(m->args).data, (std::vector<std::uint8_t>{0, 1, 2, 255}));
        }
    }
}

TEST(ShellBridge, OnlyTheTopPageWithTheNonceCallsCommands) {
    // A call is local only when it comes from the app's page and its nonce equals the expected
    // one. A null URL counts as remote.
    EXPECT_EQ(origin_of("sealdesk://localhost/index.html", "n1", "n1"), Origin::local);
    EXPECT_EQ(origin_of("sealdesk://localhost/index.html", "n2", "n1"), Origin::remote);
    EXPECT_EQ(origin_of("sealdesk://localhost/index.html", "", "n1"), Origin::remote);
    EXPECT_EQ(origin_of("https://example.com/", "n1", "n1"), Origin::remote);
    EXPECT_EQ(origin_of(nullptr, "n1", "n1"), Origin::remote);

    // "greet" is refused by shell_call_allowed yet passes here from the local page. A command
    // without the plugin prefix needs only a local origin, while plugin calls go through the grant
    // table with their own message.
    EXPECT_EQ(refusal("greet", "main", Origin::local), std::nullopt);
    EXPECT_EQ(refusal("greet", "main", Origin::remote),
              "Command greet refused: not called from the application's own page");
    EXPECT_EQ(refusal("plugin:event|listen", "main", Origin::local), std::nullopt);
    EXPECT_EQ(refusal("plugin:event|listen", "main", Origin::remote), "plugin:event|listen not allowed");
    EXPECT_EQ(refusal("plugin:window|close", "main", Origin::local), "plugin:window|close not allowed");
}

TEST(ShellBridge, AnswersAreJsonForThePageToRead) {
    // A success embeds the value as raw JSON and a failure wraps the message as a string; both put
    // their keys in alphabetical order.
    EXPECT_EQ(envelope(true, R"({"success":true})"), R"({"ok":true,"value":{"success":true}})");
    EXPECT_EQ(envelope(false, "Command x not found"), R"({"error":"Command x not found","ok":false})");
    // Quotes, controls and invalid UTF-8 in a rejection stay inside its string.
    EXPECT_EQ(envelope(false, "a\"</script>\n\xFF"), "{\"error\":\"a\\\"</script>\\n\xEF\xBF\xBD\",\"ok\":false}");
}

// A worker hands work over while nobody iterates the main context, as when the
// window's thread is between two iterations: the work and its clean-up must
// still wait for the main thread, never run on the worker that could take the
// context at that moment (WebKit aborts when touched off its thread).
TEST(ShellMainThread, WorkPostedByAWorkerRunsOnTheMainThreadOnly) {
    struct Seen {
        std::thread::id ran, freed;
    } seen;
    std::thread worker([&seen] {
        sealdesk::shell::post_to_main(
            [](gpointer p) -> gboolean {
                static_cast<Seen*>(p)->ran = std::this_thread::get_id();
                return G_SOURCE_REMOVE;
            },
            &seen, [](gpointer p) { static_cast<Seen*>(p)->freed = std::this_thread::get_id(); });
    });
    // The worker has posted and exited, so any code that ran during the post would have recorded
    // the worker's id.
    worker.join();
    EXPECT_EQ(seen.ran, std::thread::id{}) << "the work ran before the main loop turned";
    EXPECT_EQ(seen.freed, std::thread::id{});
    // Non-blocking turns, at most 100, stop once the clean-up has run; the clean-up comes after
    // the work, so both ids are then set.
    for (int i = 0; i < 100 && seen.freed == std::thread::id{}; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(seen.ran, std::this_thread::get_id());
    EXPECT_EQ(seen.freed, std::this_thread::get_id());
}
