/*
 * Parses the update server's JSON answer into an Offer and checks the version string that later
 * names an install folder. read_release rejects data that is not JSON, does not match the records,
 * has a version outside X.Y.Z, lacks a linux-x86_64 entry, uses a non-HTTPS url, has an empty
 * signature or gives a size of 0 or less. Missing notes and date become empty strings.
 */
#include "updater/release.hpp"

#include <fmt/format.h>

#include <charconv>

namespace sealdesk::updater {

std::optional<SemVer> parse_plain_version(std::string_view text) {
    SemVer v;
    int* parts[] = {&v.major, &v.minor, &v.patch};
    for (size_t i = 0; i < 3; ++i) {
        size_t len = 0;
        while (len < text.size() && text[len] >= '0' && text[len] <= '9') ++len;
        // Each part holds one to six digits with no leading zero. "0.2.5" passes, "01.2.3" fails
        // on the zero, "1.2" fails on the missing '.', and "1.2.3-rc" fails on the trailing text.
        // Six digits keep each part within int.
        if (len == 0 || len > 6 || (len > 1 && text[0] == '0')) return std::nullopt;
        // The digits were already checked, so this conversion always succeeds.
        std::from_chars(text.data(), text.data() + len, *parts[i]);
        text.remove_prefix(len);
        if (i < 2) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return std::nullopt;
    return v;
}

std::expected<Offer, std::string> read_release(std::string_view body) {
    // With exceptions turned off, a parse failure comes back as a discarded value instead of
    // throwing.
    auto doc = json_io::json::parse(body, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("invalid release data: not JSON"));
    auto data = json_io::read<ReleaseData>(doc);
    if (!data) return std::unexpected(fmt::format("invalid release data: {}", data.error()));
    if (!parse_plain_version(data->version))
        return std::unexpected(fmt::format("invalid release data: version \"{}\" is not X.Y.Z", data->version));
    const auto& entry = data->platforms.linux_x86_64;
    if (!entry) return std::unexpected(std::string("invalid release data: no release for linux-x86_64"));
    if (!entry->url.starts_with("https://"))
        return std::unexpected(fmt::format("invalid release data: the archive is not offered over HTTPS ({})", entry->url));
    if (entry->signature.empty()) return std::unexpected(std::string("invalid release data: the archive is not signed"));
    // An absent size is allowed, but a given size must be positive, which lets the cast below to
    // unsigned keep its value.
    if (entry->size && *entry->size <= 0)
        return std::unexpected(fmt::format("invalid release data: the archive's size {} is not above 0", *entry->size));
    std::optional<std::uint64_t> size;
    if (entry->size) size = static_cast<std::uint64_t>(*entry->size);
    return Offer{data->version, data->notes.value_or(""), data->pub_date.value_or(""), entry->url, entry->signature, size};
}

}  // namespace sealdesk::updater
