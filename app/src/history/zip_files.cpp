#include "history/history.hpp"

#include "history/file_io.hpp"
#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "lib/zip_writer.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <system_error>
#include <thread>

namespace sealdesk::history {
namespace {

using Deflating = std::future<std::expected<zip::Deflated, std::string>>;

// Deflate runs on a thread of its own so that several files compress at once;
// if no thread can be had, it runs here.
Deflating deflate_async(std::string data) {
    auto shared = std::make_shared<std::string>(std::move(data));
    try {
        return std::async(std::launch::async, [shared] { return zip::deflate_entry(*shared); });
    } catch (const std::system_error&) {
        std::promise<std::expected<zip::Deflated, std::string>> done;
        done.set_value(zip::deflate_entry(*shared));
        return done.get_future();
    }
}

// Files in flight at once: one per core, and no more than this many bytes read ahead.
constexpr size_t kMaxBytesInFlight = 256u << 20;

}  // namespace

ZipFilesResponse zip_files(std::vector<std::string> file_paths) {
    log::info(log::kHistory, "Zipping {} files", file_paths.size());
    if (file_paths.empty()) return {false, "No files provided", {}, 0};

    // One time stamp for every entry, taken now.
    zip::Writer writer;
    zip::EntryNamer namer;
    int32_t count = 0;

    struct Pending {
        std::string name;
        size_t bytes;
        Deflating result;
    };
    std::deque<Pending> pending;
    size_t bytes_in_flight = 0;
    const size_t max_in_flight = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    // Entries go into the archive in the order of the list.
    auto store_oldest = [&] {
        Pending p = std::move(pending.front());
        pending.pop_front();
        bytes_in_flight -= p.bytes;
        auto deflated = p.result.get();
        if (!deflated) {
            log::warn(log::kHistory, "Failed to write zip entry {}: {}", p.name, deflated.error());
            return;
        }
        if (auto r = writer.add_deflated(p.name, *deflated); !r) {
            log::warn(log::kHistory, "Failed to start zip entry {}: {}", p.name, r.error());
            return;
        }
        ++count;
    };

    for (const auto& path : file_paths) {
        if (files::has_nul(path)) {
            log::warn(log::kHistory, "Failed to read {}: {}", path, files::kNulInPath);
            continue;
        }
        if (!files::exists(path)) {
            log::warn(log::kHistory, "File not found, skipping: {}", path);
            continue;
        }
        // The name is taken before the read, so a later file of the same name
        // is numbered even when this one cannot be read.
        std::string name = namer.take(path);
        auto data = files::read_all(path);
        if (!data) {
            log::warn(log::kHistory, "Failed to read {}: {}", path, data.error());
            continue;
        }
        const size_t size = data->size();
        pending.push_back({std::move(name), size, deflate_async(std::move(*data))});
        bytes_in_flight += size;
        while (pending.size() >= max_in_flight || (bytes_in_flight > kMaxBytesInFlight && !pending.empty()))
            store_oldest();
    }
    while (!pending.empty()) store_oldest();

    auto archive = writer.finish();
    if (!archive) return {false, fmt::format("Failed to finalize ZIP: {}", archive.error()), {}, 0};
    if (count == 0) return {false, "No files could be added to ZIP", {}, 0};
    log::info(log::kHistory, "ZIP created with {} files, {} bytes", count, archive->size());
    return {true, fmt::format("ZIP created with {} files", count), base64_encode(*archive), count};
}

}  // namespace sealdesk::history
