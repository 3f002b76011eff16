// Unpacking a release archive (tar, gzipped or not) into an empty folder:
// nothing may crash, and nothing may land beside the folder.
#include "updater/unpack.hpp"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

// Each input is written as the archive into a fresh mkdtemp folder and unpacked into an empty dest
// beside it. Any entry in that folder other than the archive and dest counts as having escaped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    char tmpl[] = "/tmp/fuzz-unpack-XXXXXX";
    if (!mkdtemp(tmpl)) return 0;
    const fs::path work = tmpl;
    const fs::path archive = work / "release.tar.gz", dest = work / "dest";
    std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<long>(size));
    fs::create_directory(dest);
    sealdesk::updater::UnpackRules rules{"sealdesk-offline-0.2.5", {"data"}};
    (void)sealdesk::updater::unpack_archive(archive, dest, rules);
    int beside = 0;
    for (const auto& e : fs::directory_iterator(work))
        if (e.path() != archive && e.path() != dest) ++beside;
    std::error_code ec;
    // Owner permissions are added back so remove_all can clear entries unpacked without them.
    // Symlinks are skipped because permissions would follow them, and the abort waits until the
    // folder is removed.
    fs::permissions(work, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::recursive_directory_iterator(dest, ec))
        if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(work, ec);
    if (beside != 0) std::abort();
    return 0;
}
