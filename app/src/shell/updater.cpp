// The updater's shell calls. A check hands the page an update (or null); the
// page then downloads and installs it by its id, following the progress
// through a shell event named by the page. The work runs on worker threads;
// events and replies are handed to the main thread.
#include "shell/main_thread.hpp"
#include "shell/shell_state.hpp"

#include "lib/log.hpp"
#include "platform/folders.hpp"
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace sealdesk::shell {
namespace {

using json_io::json;
namespace up = updater;

// What the page sees of an update.
struct UpdateInfo {
    // The key the page passes back as "rid" to download or install this update; check takes it
    // from next_rid, so the first update handed out in a run is 1.
    std::int64_t rid = 0;
    // Only ever true in what the page receives: when no update exists, check resolves with null
    // and no UpdateInfo is written.
    bool available = true;
    std::string version;
    std::string currentVersion;
    std::string body;
    std::string date;
    static constexpr std::string_view record_name = "UpdateInfo";
    // The JSON keys json_io::write uses for the reply to check; "currentVersion" is the key the
    // page receives, not the C++ spelling.
    static constexpr auto fields() {
        return std::tuple{json_io::field("rid", &UpdateInfo::rid), json_io::field("available", &UpdateInfo::available),
                          json_io::field("version", &UpdateInfo::version),
                          json_io::field("currentVersion", &UpdateInfo::currentVersion),
                          json_io::field("body", &UpdateInfo::body), json_io::field("date", &UpdateInfo::date)};
    }
};

// Updates handed to the page, and downloads waiting for their install.
struct Pending {
    up::Update update;
    // Null from check until a download-only call stores its staging here; an install-only call
    // takes it out with std::exchange, so one download can be installed at most once.
    std::shared_ptr<up::Staging> staged;
};
// Guards pending and next_rid, which the worker threads of check and transfer read and change.
std::mutex pending_mutex;
// This file adds and changes entries but removes none, so a rid stays findable for the rest of the
// run.
std::map<std::int64_t, Pending> pending;
std::int64_t next_rid = 1;

#ifdef SEALDESK_TEST_HOOKS
// Set only by apply_test_update_settings; when empty, the default key of the updater settings
// stays.
std::optional<std::string> test_public_key;
#endif

// Rebuilt on each call, so a key set by the test settings applies to every later check and
// transfer.
up::UpdaterSettings settings() {
    auto s = up::default_settings();
#ifdef SEALDESK_TEST_HOOKS
    if (test_public_key) s.public_key = *test_public_key;
#endif
    return s;
}

// Shell events are sent on the main thread.
struct PostedEvent {
    Shell* shell;
    std::string name;
    json payload;
};

void post_event(Shell& s, std::string name, json payload) {
    // Heap-allocated because the worker thread that calls this returns before the main thread
    // sends the event; the second lambda deletes it.
    auto* e = new PostedEvent{&s, std::move(name), std::move(payload)};
    post_to_main(
        [](gpointer data) -> gboolean {
            auto* ev = static_cast<PostedEvent*>(data);
            emit_event(*ev->shell, ev->name, ev->payload);
            return G_SOURCE_REMOVE;
        },
        e, [](gpointer data) { delete static_cast<PostedEvent*>(data); });
}

// The desktop entry and icons of the version folder `from`, as the
// installer lays them out.
void refresh_desktop_files(const std::filesystem::path& from) {
    auto data = platform::user_data_dir();
    auto home = platform::home_dir();
    // Without a data folder or a home folder, nothing is refreshed and nothing is logged.
    if (!data || !home) return;
    // The link refresh_share is given is ~/.local/bin/ followed by the program name.
    if (auto done = up::refresh_share(from, *data, *home / ".local/bin" / up::kProgramName); !done)
        log::warn(log::kLib, "The desktop entry and icons were not refreshed: {}", done.error());
}

struct Relaunch {
    Shell* shell;
    std::filesystem::path program;
    up::InstallLayout layout;
    std::string version;
};

// After an install, a restart starts the new version; should that fail,
// `current` returns to the version running now.
void set_relaunch_program(Shell& s, std::filesystem::path program, up::InstallLayout layout, std::string version) {
    // The Shell fields are set on the main thread, so the values travel there in a heap job freed
    // by the second lambda.
    auto* job = new Relaunch{&s, std::move(program), std::move(layout), std::move(version)};
    post_to_main(
        [](gpointer data) -> gboolean {
            auto* j = static_cast<Relaunch*>(data);
            j->shell->relaunch_program = j->program;
            // Captures layout and version by value so the closure outlives the job; the running
            // version's name is read before the rollback, e.g. a running_dir of .../versions/1.2.0
            // gives "1.2.0".
            j->shell->roll_back_update = [layout = j->layout, version = j->version]() -> std::string {
                const std::string running = layout.running_dir.filename().string();
                if (auto back = up::roll_back(layout, version); !back) {
                    log::error(log::kLib, "Update rollback failed: {}", back.error());
                    return back.error();
                }
                refresh_desktop_files(layout.running_dir);
                log::warn(log::kLib, "Version {} did not start; back to version {}", version, running);
                return fmt::format("version {} was removed and version {} stays in use", version, running);
            };
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<Relaunch*>(data); });
}

up::ProgressFn progress_to(Shell& s, std::string channel) {
    // An empty channel yields an empty callback: the transfer runs and the page hears no progress
    // events.
    if (channel.empty()) return {};
    return [&s, channel](const up::ProgressEvent& e) {
        switch (e.kind) {
            case up::ProgressEvent::Kind::started: {
                json data = json::object();
                // Left out when the length is unknown (zero or less), so the Started data can be
                // an empty object.
                if (e.content_length > 0) data["contentLength"] = e.content_length;
                post_event(s, channel, json{{"event", "Started"}, {"data", data}});
                break;
            }
            case up::ProgressEvent::Kind::progress:
                // One event per chunk, carrying that chunk's size alone, not a running total.
                post_event(s, channel, json{{"event", "Progress"}, {"data", {{"chunkLength", e.chunk_length}}}});
                break;
            case up::ProgressEvent::Kind::finished:
                post_event(s, channel, json{{"event", "Finished"}});
                break;
        }
    };
}

std::expected<std::pair<std::int64_t, up::Update>, std::string> find_update(const json& args) {
    auto it = args.find("rid");
    // The rid must be a JSON integer; a missing key or a number sent as a string is rejected
    // before the lock is taken.
    if (it == args.end() || !it->is_number_integer())
        return std::unexpected(std::string("invalid args `rid` for command `updater`: expected an integer"));
    std::lock_guard lk(pending_mutex);
    auto p = pending.find(it->get<std::int64_t>());
    if (p == pending.end()) return std::unexpected(std::string("this update is no longer available; check again"));
    // The Update is copied out under the lock, so the worker holds no reference into the map.
    return std::pair{p->first, p->second.update};
}

std::string channel_of(const json& args) {
    auto it = args.find("channel");
    // A missing or non-string channel gives the empty name that progress_to reads as no progress
    // events.
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The install this program belongs to; a packaged or development copy cannot
// update itself, and says so before anything is downloaded.
std::expected<up::InstallLayout, std::string> this_install() {
    auto exe = platform::executable_path();
    if (!exe) return std::unexpected(std::string("the path of the running executable cannot be read"));
    return up::locate_install(*exe);
}

// Said once a run: a copy that cannot update itself is offered nothing.
std::once_flag cannot_update_logged;

// The rid reaches the page only after the worker has stored the update in pending, so a later
// download or install finds it.
void check(Reply reply) {
    auto exe = platform::executable_path();
    if (!exe) return reply.reject(std::string("the path of the running executable cannot be read"));
    auto s = settings();
    // The Reply is moved into a shared_ptr the worker lambda owns; rejecting here, before any
    // thread starts, needs no such move.
    auto shared = std::make_shared<Reply>(std::move(reply));
    spawn_async_command([s = std::move(s), exe = std::move(*exe), shared]() mutable {
        Reply& reply = *shared;
        std::string why;
        // `why` is filled when this copy cannot update itself; the check can then still succeed
        // with no update.
        auto found = up::check_for(s, exe, why);
        if (!why.empty())
            std::call_once(cannot_update_logged, [&] { log::info(log::kLib, "No update offered: {}", why); });
        if (!found) {
            log::warn(log::kLib, "Update check failed: {}", found.error());
            return reply.reject(found.error());
        }
        if (!*found) return reply.resolve("null");
        UpdateInfo info;
        {
            std::lock_guard lk(pending_mutex);
            // Taken under the lock, so two checks running at once never get the same rid.
            info.rid = next_rid++;
            pending[info.rid] = Pending{**found, nullptr};
        }
        info.version = (*found)->version;
        info.currentVersion = (*found)->current_version;
        info.body = (*found)->offer.notes;
        info.date = (*found)->offer.date;
        reply.resolve(json_io::write(info));
    });
}

// download: into staging, kept for a later install; install: verify and
// install what was downloaded; download_and_install: both in one go.
void transfer(Shell& s, const json& args, Reply reply, bool fetch, bool put_in_place) {
    // The rid and the install layout are checked on the main thread, so a bad call is rejected
    // before any download starts.
    auto found = find_update(args);
    if (!found) return reply.reject(found.error());
    auto layout = this_install();
    if (!layout) return reply.reject(layout.error());
    auto [rid, update] = std::move(*found);
    // Built here, it captures the Shell by reference; its events reach the page only through
    // post_event.
    auto progress = progress_to(s, channel_of(args));
    // The hooks are copied so the worker never reads s.hooks off the main thread.
    auto before_install = s.hooks.before_install;
    auto after_failed_install = s.hooks.after_failed_install;
    auto shared = std::make_shared<Reply>(std::move(reply));
    spawn_async_command([&s, rid, update = std::move(update), layout = std::move(*layout), progress, before_install,
                         after_failed_install, fetch, put_in_place, shared]() mutable {
        Reply& reply = *shared;
        const auto settings_now = settings();
        std::shared_ptr<up::Staging> staged;
        if (fetch) {
            auto staging = up::Staging::create(layout);
            if (!staging) return reply.reject(staging.error());
            staged = std::make_shared<up::Staging>(std::move(*staging));
            if (auto got = up::download(settings_now, update, *staged, progress); !got) return reply.reject(got.error());
        } else {
            std::lock_guard lk(pending_mutex);
            auto p = pending.find(rid);
            if (p == pending.end() || !p->second.staged) return reply.reject(std::string("download the update first"));
            staged = std::exchange(p->second.staged, nullptr);
        }
        // Download alone: the staging goes back into the entry, replacing any earlier download of
        // the same rid.
        if (!put_in_place) {
            std::lock_guard lk(pending_mutex);
            if (auto p = pending.find(rid); p != pending.end()) p->second.staged = staged;
            return reply.resolve("null");
        }
        // Set only when install reaches its callback, so after_failed_install runs only if
        // before_install did.
        bool engine_stopped = false;
        auto program = up::install(settings_now, update, layout, *staged, [&] {
            engine_stopped = true;
            if (before_install) before_install();
        });
        if (!program) {
            log::error(log::kLib, "Update failed: {}", program.error());
            if (engine_stopped && after_failed_install) after_failed_install();
            return reply.reject(program.error());
        }
        // Desktop files come from the new version's folder, e.g. root/versions/2.0.1 for version
        // 2.0.1.
        refresh_desktop_files(layout.root / "versions" / update.version);
        set_relaunch_program(s, *program, layout, update.version);
        reply.resolve("null");
    });
}

}  // namespace

void remove_update_leftovers() {
    // When the install layout cannot be found (a packaged or development copy), nothing is
    // removed.
    if (auto layout = this_install()) up::remove_leftovers(*layout);
}

void run_updater_call(Shell& s, const std::string& call, const json& args, Reply reply) {
    if (call == "plugin:updater|check") return check(std::move(reply));
    // download, install and download_and_install all go to transfer, differing only in its fetch
    // and put_in_place flags.
    if (call == "plugin:updater|download") return transfer(s, args, std::move(reply), true, false);
    if (call == "plugin:updater|install") return transfer(s, args, std::move(reply), false, true);
    if (call == "plugin:updater|download_and_install") return transfer(s, args, std::move(reply), true, true);
    // Any other updater call is rejected with its own name.
    reply.reject(fmt::format("{} is not available", call));
}

#ifdef SEALDESK_TEST_HOOKS
void apply_test_update_settings() {
    auto env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        // An empty variable counts as unset.
        if (!v || !*v) return std::nullopt;
        return std::string(v);
    };
    auto server = https::update_server();
    if (auto v = env("SEALDESK_TEST_UPDATE_API")) server.api_base = *v;
    if (auto v = env("SEALDESK_TEST_UPDATE_ENDPOINT")) server.endpoint = *v;
    if (auto v = env("SEALDESK_TEST_CA_FILE")) server.ca_file = *v;
    https::set_update_server(std::move(server));
    // Reset to none when the variable is unset, so settings() keeps the default public key.
    test_public_key = env("SEALDESK_TEST_UPDATE_PUBKEY");
}
#endif

}  // namespace sealdesk::shell
