// Which folder holds a whole, trusted engine: manifest, class path and ownership of each candidate.
#include "java_sidecar/engine_folder.hpp"

#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "platform/folders.hpp"
#include "platform/ownership.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace sealdesk::java_sidecar {
namespace {

constexpr auto kTarget = log::kSidecar;
// The archive's name in every candidate folder.
constexpr std::string_view kJarName = "quillcore.jar";
// A manifest larger than this is not ours.
constexpr size_t kMaxManifest = 1 << 20;

// Why a candidate folder was passed over. Unsafe: it is there but may hold
// another user's program, which is worth a warning, not just a note.
struct PassedOver {
    std::string why;
    bool unsafe = false;
    // The folder holds an engine that lacks a library: what calls answer.
    std::string incomplete = {};
    // Its runtime is whole and trusted: what it lacks is the archive.
    bool runtime_found = false;
};

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The archive's META-INF/MANIFEST.MF; empty when it has none.
std::expected<std::string, std::string> read_manifest(const fs::path& jar) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return std::unexpected(std::string("out of memory"));
    archive_read_support_format_zip_seekable(a.get());
    auto error_text = [&] {
        const char* e = archive_error_string(a.get());
        return std::string(e ? e : "not a zip archive");
    };
    if (archive_read_open_filename(a.get(), jar.c_str(), 16384) != ARCHIVE_OK) return std::unexpected(error_text());
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname(entry);
        if (!name || std::string_view(name) != "META-INF/MANIFEST.MF") continue;
        std::string text;
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            if (text.size() > kMaxManifest) return std::unexpected(std::string("its manifest is too large"));
        }
        if (n < 0) return std::unexpected(error_text());
        return text;
    }
    if (rc != ARCHIVE_EOF) return std::unexpected(error_text());
    return std::string();
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The entries of a manifest's Class-Path, in order. Long header lines go on
// in lines that start with one space.
std::vector<std::string> class_path(std::string_view manifest) {
    std::vector<std::string> headers;
    size_t start = 0;
    while (start < manifest.size()) {
        size_t nl = manifest.find('\n', start);
        std::string_view line = manifest.substr(start, nl == std::string_view::npos ? nl : nl - start);
        start = nl == std::string_view::npos ? manifest.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with(' ') && !headers.empty()) headers.back().append(line.substr(1));
        else headers.emplace_back(line);
    }
    std::vector<std::string> entries;
    for (const auto& h : headers) {
        auto colon = h.find(':');
        if (colon == std::string::npos || !iequals(std::string_view(h).substr(0, colon), "Class-Path")) continue;
        std::string_view rest = std::string_view(h).substr(colon + 1);
        while (!rest.empty()) {
            size_t sp = rest.find(' ');
            std::string_view item = rest.substr(0, sp);
            if (!item.empty()) entries.emplace_back(item);
            rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        }
    }
    return entries;
}

// The folder's runtime and archive when the folder holds a whole engine that
// only this user or root can change; why not otherwise. Whole: everything the
// runtime loads (its whole tree, the files behind its links included), the
// archive, and each library its manifest names with the folders that hold it.
std::expected<EngineFolder, PassedOver> whole_engine(const fs::path& folder) {
    std::error_code ec;
    auto missing = [](std::string what) { return std::unexpected(PassedOver{"no " + what, false}); };
    // Links are followed: what counts is the file or folder that would be used.
    auto check = [](const fs::path& p, std::string_view what) -> std::expected<void, PassedOver> {
        if (auto ok = platform::owned_safely(p); !ok)
            return std::unexpected(PassedOver{fmt::format("{} is {}", what, ok.error()), true});
        return {};
    };
    if (!fs::is_directory(folder, ec)) return std::unexpected(PassedOver{"no such folder", false});
    if (auto ok = check(folder, "the folder"); !ok) return std::unexpected(ok.error());

    const fs::path java = folder / "jre" / "bin" / "java";
    if (!fs::exists(java, ec)) return missing("jre/bin/java");
    auto runtime = platform::tree_owned_safely(folder / "jre");
    if (!runtime) {
        const auto& bad = runtime.error();
        return std::unexpected(PassedOver{
            fmt::format("{} is {}", bad.path.lexically_relative(folder).string(), bad.why), true});
    }

    const fs::path jar = folder / kJarName;
    auto no_archive = [](PassedOver passed) {
        passed.runtime_found = true;
        return std::unexpected(std::move(passed));
    };
    if (!fs::exists(jar, ec)) return no_archive(PassedOver{"no " + std::string(kJarName)});
    if (auto ok = check(jar, kJarName); !ok) return no_archive(ok.error());
    auto manifest = read_manifest(jar);
    if (!manifest) return no_archive(PassedOver{fmt::format("{} cannot be read: {}", kJarName, manifest.error())});
    // The libraries are the engine's code as much as the archive is, and so
    // are the folders that hold them: whoever can write there can swap one.
    for (const auto& entry : class_path(*manifest)) {
        const fs::path lib = (folder / entry).lexically_normal();
        for (fs::path up = lib.parent_path(); up != folder && up.has_relative_path() && up != up.parent_path();
             up = up.parent_path()) {
            if (!fs::exists(up, ec)) break;
            if (auto ok = check(up, up.lexically_relative(folder).string()); !ok) return std::unexpected(ok.error());
        }
        if (!fs::exists(lib, ec)) {
            return std::unexpected(PassedOver{
                fmt::format("no {} (in the Class-Path of {})", entry, kJarName), false,
                fmt::format("The signing engine is incomplete: {} is missing in {}", lib.filename().string(),
                            lib.parent_path().string())});
        }
        if (auto ok = check(lib, entry); !ok) return std::unexpected(ok.error());
    }
    return EngineFolder{java, jar, *runtime};
}

}  // namespace

std::expected<EngineFolder, NoEngineFolder> find_engine_folder(const AppHandle& app) {
    std::expected<fs::path, std::string> resource_dir = std::unexpected(std::string("no path resolver"));
    if (app.resource_dir) resource_dir = app.resource_dir();
    if (!resource_dir)
        return std::unexpected(NoEngineFolder{fmt::format("Could not resolve resource dir: {}", resource_dir.error())});
    log::info(kTarget, "Resource dir: {}", debug_text(resource_dir->string()));

    // Only places fixed by where this program lives: the working folder may
    // belong to anyone. The runtime and the archive come from one folder.
    const fs::path r = strip_verbatim_prefix(*resource_dir);
    std::vector<fs::path> candidates = {r / "binaries", r};
    if (app.development_tree) candidates.push_back(*app.development_tree);
    std::optional<EngineFolder> found;
    std::vector<std::string> tried;
    std::string incomplete;
    bool runtime_found = false;
    const auto check_began = std::chrono::steady_clock::now();
    for (const auto& folder : candidates) {
        auto whole = whole_engine(folder);
        if (whole) {
            found = std::move(*whole);
            log::info(kTarget, "Engine folder {} checked: {} runtime entries in {} ms", debug_text(folder.string()),
                      found->entries_checked,
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            check_began)
                          .count());
            break;
        }
        const auto& passed = whole.error();
        if (passed.unsafe) log::warn(kTarget, "Engine folder {} passed over: {}", debug_text(folder.string()), passed.why);
        else log::info(kTarget, "Engine folder {} passed over: {}", debug_text(folder.string()), passed.why);
        tried.push_back(fmt::format("{}: {}", folder.string(), passed.why));
        if (incomplete.empty()) incomplete = passed.incomplete;
        runtime_found = runtime_found || passed.runtime_found;
    }
    // An engine there that lacks a library says so; otherwise the places looked in.
    if (!found && !incomplete.empty()) return std::unexpected(NoEngineFolder{incomplete, incomplete});
    // The headline names what no folder had: a runtime, or beside one, the archive.
    if (!found)
        return std::unexpected(NoEngineFolder{
            fmt::format("{} not found. Tried: {}", runtime_found ? kJarName : "java", debug_text(tried))});
    log::info(kTarget, "Found java at: {}", debug_text(found->java.string()));
    log::info(kTarget, "Found JAR at: {}", debug_text(found->jar.string()));
    log::info(kTarget, "Java executable: {}", debug_text(found->java.string()));
    log::info(kTarget, "JAR path: {}", debug_text(found->jar.string()));
    return std::move(*found);
}

AppHandle default_app_handle() {
    return AppHandle{[]() -> std::expected<fs::path, std::string> {
        if (auto d = platform::executable_dir()) return *d;
        return std::unexpected(std::string("the path of the running executable cannot be read"));
    }, development_binaries()};
}

std::optional<fs::path> development_binaries() {
#if defined(SEALDESK_SOURCE_DIR) && defined(SEALDESK_BUILD_DIR)
    auto exe = platform::executable_path();
    if (!exe) return std::nullopt;
    std::error_code ec;
    const fs::path build = fs::canonical(SEALDESK_BUILD_DIR, ec);
    if (ec) return std::nullopt;
    const fs::path at = fs::canonical(*exe, ec);
    if (ec) return std::nullopt;
    // Component by component: /x/build-old is not inside /x/build.
    if (std::mismatch(build.begin(), build.end(), at.begin(), at.end()).first != build.end()) return std::nullopt;
    return fs::path(SEALDESK_SOURCE_DIR) / "app" / "binaries";
#else
    return std::nullopt;
#endif
}

fs::path strip_verbatim_prefix(const fs::path& p) {
    const std::string text = p.string();
    if (text.starts_with(R"(\\?\)")) return fs::path(text.substr(4));
    return p;
}

}  // namespace sealdesk::java_sidecar
