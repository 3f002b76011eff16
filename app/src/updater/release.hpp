#pragma once
// The release data that the update server answers at the updater's endpoint,
// a JSON document of our own:
//
//   {
//     "version": "0.2.5",                       plain X.Y.Z, the folder name it installs into
//     "notes": "What changed, as plain text",   optional
//     "pub_date": "2026-12-01T00:00:00+00:00",  optional
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://.../sealdesk-offline-0.2.5-linux-x86_64.tar.gz",
//         "signature": "<the whole text of the archive's .minisig file>",
//         "size": 46137344                        optional: the archive's bytes; the
//       }                                         download stops beyond them
//     }
//   }
//
// The server answers 204 (or this document with a version that is not newer)
// when there is nothing to offer. Other platforms' entries are ignored.
#include "lib/json_record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sealdesk::updater {

struct PlatformRelease {
    std::string url;
    std::string signature;
    std::optional<std::int64_t> size;
    static constexpr std::string_view record_name = "PlatformRelease";
    static constexpr auto fields() {
        return std::tuple{json_io::field("url", &PlatformRelease::url),
                          json_io::field("signature", &PlatformRelease::signature),
                          json_io::field("size", &PlatformRelease::size)};
    }
};

struct Platforms {
    std::optional<PlatformRelease> linux_x86_64;
    static constexpr std::string_view record_name = "Platforms";
    static constexpr auto fields() { return std::tuple{json_io::field("linux-x86_64", &Platforms::linux_x86_64)}; }
};

struct ReleaseData {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    Platforms platforms;
    static constexpr std::string_view record_name = "ReleaseData";
    static constexpr auto fields() {
        return std::tuple{json_io::field("version", &ReleaseData::version),
                          json_io::field("notes", &ReleaseData::notes),
                          json_io::field("pub_date", &ReleaseData::pub_date),
                          json_io::field("platforms", &ReleaseData::platforms)};
    }
};

struct SemVer {
    int major = 0, minor = 0, patch = 0;
    auto operator<=>(const SemVer&) const = default;
};

// Only "X.Y.Z" in decimal digits without leading zeros: the version also
// names a folder, so nothing else is taken.
std::optional<SemVer> parse_plain_version(std::string_view text);

// The offer this machine can install, or why the data is unusable.
struct Offer {
    std::string version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;
    std::optional<std::uint64_t> size;  // the archive's bytes, when the data gives them
};
std::expected<Offer, std::string> read_release(std::string_view body);

}  // namespace sealdesk::updater
