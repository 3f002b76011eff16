/*
 * Runs the update steps that callers chain through an Update value. check asks the server and
 * compares versions, download streams the offered archive into the staging file, and install
 * checks the signature before install_version runs. Both network steps build a fresh curl handle
 * from https::secure_defaults and add their own options, failing before any request if one is
 * refused. The check collects a small body in memory through collect. The download writes to disk
 * through to_file, with a Sink that carries the file, the byte budget, progress and why a transfer
 * was cut.
 */
#include "updater/updater.hpp"

#include "lib/log.hpp"
#include "updater/minisign.hpp"
#include "updater/unpack.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace sealdesk::updater {
namespace {

constexpr std::string_view kTarget = "sealdesk_offline_lib::updater";
constexpr size_t kMaxReleaseData = 1 << 20;

long http_status(CURL* h) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// Returning less than offered makes curl abort with a write error, so a body passing 1 MiB ends
// the check instead of growing.
size_t collect(char* data, size_t size, size_t n, void* arg) {
    auto* body = static_cast<std::string*>(arg);
    if (body->size() + size * n > kMaxReleaseData) return 0;
    body->append(data, size * n);
    return size * n;
}

// to_file records what happened, and download reads too_large and write_errno after curl returns,
// because curl itself only reports a write error.
struct Sink {
    int fd = -1;
    CURL* h = nullptr;
    const ProgressFn* progress = nullptr;
    std::uint64_t limit = 0;
    std::uint64_t received = 0;
    bool started = false;
    bool too_large = false;
    int write_errno = 0;

    // Sends started once, with the announced length, or 0 when curl reports -1 for none.
    void start() {
        if (started) return;
        started = true;
        curl_off_t length = -1;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (*progress) (*progress)({ProgressEvent::Kind::started, length > 0 ? static_cast<std::uint64_t>(length) : 0, 0});
    }
};

size_t to_file(char* data, size_t size, size_t n, void* arg) {
    auto* s = static_cast<Sink*>(arg);
    const size_t len = size * n;
    s->start();
    // received never exceeds limit, because each chunk is checked before it is added, so the
    // subtraction cannot wrap. With limit 100 and received 90, a 16-byte chunk is refused and none
    // of it is written.
    if (len > s->limit - s->received) {
        s->too_large = true;
        return 0;
    }
    s->received += len;
    // write may store part of the chunk, so the loop repeats until all of it is on disk, retrying
    // after EINTR.
    for (size_t done = 0; done < len;) {
        ssize_t w = ::write(s->fd, data + done, len - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            s->write_errno = errno;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    if (*s->progress) (*s->progress)({ProgressEvent::Kind::progress, 0, len});
    return len;
}

}  // namespace

UpdaterSettings default_settings() {
    return UpdaterSettings{https::update_server(), SEALDESK_UPDATE_PUBKEY, SEALDESK_VERSION};
}

std::expected<std::optional<Update>, std::string> check(const UpdaterSettings& settings) {
    // The running version must parse, because it is the base of the comparison below.
    auto running = parse_plain_version(settings.current_version);
    if (!running) return std::unexpected(fmt::format("the running version {} is not X.Y.Z", settings.current_version));
    std::string url = settings.server.endpoint;
    // Only the first placeholder is replaced; an endpoint without one is used as is.
    if (auto at = url.find("{{current_version}}"); at != std::string::npos)
        url.replace(at, std::string_view("{{current_version}}").size(), settings.current_version);

    https::global_init();
    https::CurlHandle h(curl_easy_init());
    if (!h) return std::unexpected(std::string("HTTP client init failed"));
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string body;
    bool ok = https::secure_defaults(h.get(), settings.server);
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf));
    set(curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L));
    set(curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L));
    set(curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect));
    set(curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body));
    // The setopt results are folded into ok, so one message covers any refused option.
    if (!ok) return std::unexpected(fmt::format("HTTP client init failed: {}", https::error_text(CURLE_FAILED_INIT, errbuf)));

    log::info(kTarget, "Checking for updates: {}", url);
    if (CURLcode rc = curl_easy_perform(h.get()); rc != CURLE_OK)
        return std::unexpected(fmt::format("the update server cannot be reached: {}", https::error_text(rc, errbuf)));
    const long status = http_status(h.get());
    // 204 means nothing is offered; any status other than 200, even another 2xx, is a failure.
    if (status == 204) return std::nullopt;
    if (status != 200) return std::unexpected(fmt::format("the update server answered {}", status));

    auto offer = read_release(body);
    if (!offer) return std::unexpected(offer.error());
    if (*parse_plain_version(offer->version) <= *running) {
        log::info(kTarget, "No newer version: the server offers {}, running {}", offer->version, settings.current_version);
        return std::nullopt;
    }
    return Update{offer->version, settings.current_version, std::move(*offer)};
}

std::expected<std::optional<Update>, std::string> check_for(const UpdaterSettings& settings, const fs::path& exe,
                                                            std::string& why) {
    // When locate_install refuses, the server is not asked, and the result is no update rather
    // than an error.
    if (auto layout = locate_install(exe); !layout) {
        why = layout.error();
        return std::nullopt;
    }
    return check(settings);
}

std::expected<void, std::string> download(const UpdaterSettings& settings, const Update& update,
                                          const Staging& staging, const ProgressFn& progress) {
    const fs::path file = staging.archive();
    // O_TRUNC replaces an earlier attempt's file, O_NOFOLLOW refuses a symbolic link at that name,
    // and 0600 keeps the file to its owner. FdCloser closes fd on every return below.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(write_error_text(errno, "store the download"));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    https::global_init();
    https::CurlHandle h(curl_easy_init());
    if (!h) return std::unexpected(std::string("HTTP client init failed"));
    char errbuf[CURL_ERROR_SIZE] = {};
    // An offer with a size sets the budget to exactly that size. Without one, the default limits
    // allow 512 MiB.
    const std::uint64_t limit = update.offer.size.value_or(settings.limits.max_bytes);
    Sink sink{fd, h.get(), &progress, limit};
    bool ok = https::secure_defaults(h.get(), settings.server);
    auto set = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf));
    set(curl_easy_setopt(h.get(), CURLOPT_URL, update.offer.url.c_str()));
    set(curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L));
    set(curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L));
    set(curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, 30L));
    // A stalled or trickling download ends; one larger than announced ends
    // at the announcement, and one without an announcement at the cap.
    set(curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, settings.limits.stall_bytes));
    set(curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, settings.limits.stall_seconds));
    set(curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit)));
    set(curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &to_file));
    set(curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink));
    if (!ok) return std::unexpected(fmt::format("HTTP client init failed: {}", https::error_text(CURLE_FAILED_INIT, errbuf)));

    log::info(kTarget, "Downloading update {}: {}", update.version, update.offer.url);
    CURLcode rc = curl_easy_perform(h.get());
    // A refused chunk ends in curl's write error whatever the cause, so the Sink fields are
    // checked before rc.
    if (sink.write_errno) return std::unexpected(write_error_text(sink.write_errno, "store the download"));
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(fmt::format("the download is larger than the {} bytes expected", limit));
    if (rc == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(fmt::format("the download stalled: less than {} bytes in {} seconds ({})",
                                           settings.limits.stall_bytes, settings.limits.stall_seconds,
                                           https::error_text(rc, errbuf)));
    if (rc != CURLE_OK) return std::unexpected(fmt::format("download failed: {}", https::error_text(rc, errbuf)));
    // The limit stops longer bodies; this check stops shorter ones when a size was offered.
    if (update.offer.size && sink.received != *update.offer.size)
        return std::unexpected(fmt::format("the download ended after {} of {} bytes", sink.received, *update.offer.size));
    // The archive is flushed to disk before finished is reported.
    if (::fsync(fd) != 0) return std::unexpected(write_error_text(errno, "store the download"));
    // An empty body never reaches to_file, so started is sent here to keep it before finished.
    sink.start();  // an empty body still starts
    if (progress) progress({ProgressEvent::Kind::finished, 0, 0});
    return {};
}

std::expected<fs::path, std::string> install(const UpdaterSettings& settings, const Update& update,
                                             const InstallLayout& layout, const Staging& staging,
                                             const std::function<void()>& before_switch) {
    // Nothing is unpacked before the signature holds.
    if (auto verified = verify_minisign(staging.archive(), update.offer.signature, settings.public_key); !verified)
        return std::unexpected(verified.error());
    auto program = install_version(layout, staging.archive(), update.version, before_switch);
    if (!program) return std::unexpected(program.error());
    log::info(kTarget, "Installed version {} in {}", update.version, (layout.root / "versions" / update.version).string());
    return program;
}

}  // namespace sealdesk::updater
