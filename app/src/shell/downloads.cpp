// Downloads that a page starts (a link with a download name, a data: or blob:
// link): saved into the user's download folder under a fresh name, while the
// page stays where it is. A failure is logged; nothing half-written stays.
#include "history/download_names.hpp"
#include "shell/shell_state.hpp"

#include "lib/log.hpp"

#include <unistd.h>

#include <string>

namespace fs = std::filesystem;

namespace sealdesk::shell {
namespace {

constexpr std::string_view kTarget = "sealdesk_offline_lib::downloads";

// What one download knows about itself; owned by the download object.
struct DownloadState {
    std::string name;   // the suggested name, reduced
    fs::path path;      // the file reserved for it, empty until decided
    bool failed = false;
};

DownloadState* state_of(WebKitDownload* download) {
    return static_cast<DownloadState*>(g_object_get_data(G_OBJECT(download), "sealdesk-download"));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    DownloadState* st = state_of(download);
    st->name = history::plain_download_name(suggested ? suggested : "");
    fs::path dir = history::download_folder();
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
        log::error(kTarget, "Download of {} failed: cannot create the folder {}", st->name, dir.string());
        st->failed = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    auto reserved = history::reserve_download(dir, st->name);
    if (!reserved) {
        log::error(kTarget, "Download of {} failed: {}", st->name, reserved.error());
        st->failed = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    st->path = *reserved;
    // The empty file holds the name for us, so writing over it is expected.
    webkit_download_set_allow_overwrite(download, TRUE);
    gchar* uri = g_filename_to_uri(st->path.c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    DownloadState* st = state_of(download);
    if (st->failed) return;  // already logged when it was cancelled
    st->failed = true;
    log::error(kTarget, "Download of {} failed: {}", st->name.empty() ? std::string("a file") : st->name,
               error && error->message ? error->message : "unknown error");
    if (!st->path.empty()) ::unlink(st->path.c_str());
}

void on_finished(WebKitDownload* download, gpointer) {
    DownloadState* st = state_of(download);
    if (st->failed) {
        if (!st->path.empty()) ::unlink(st->path.c_str());
        return;
    }
    log::info(kTarget, "Download saved to {} ({} bytes)", st->path.string(),
              webkit_download_get_received_data_length(download));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_object_set_data_full(G_OBJECT(download), "sealdesk-download", new DownloadState{},
                           [](gpointer p) { delete static_cast<DownloadState*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

void connect_downloads(Shell&, WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace sealdesk::shell
