/*
 * Builds a ZIP archive without zip64, every entry stored with raw Deflate. Writer collects local
 * headers and compressed data in out_ and central directory records in central_. When it has a
 * descriptor, flush writes out_ after each entry and adds the bytes to written_. Entries go in
 * through add, or through add_deflated for data compressed ahead by deflate_entry; after that,
 * finish or finish_file runs once to append the central directory and the end record. EntryNamer
 * turns paths into entry names that are unique within one namer.
 */
#include "lib/zip_writer.hpp"

#include "lib/utf8.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <limits>

namespace sealdesk::zip {
namespace {

// Without zip64 every size and offset must stay below 0xFFFFFFFF (that value
// announces a zip64 field) and the entry count below 0xFFFF.
constexpr std::uint64_t kMax32 = 0xFFFFFFFEu;
// check_new_entry refuses once count_ reaches this, so the count fits the 16-bit fields of the end
// record.
constexpr size_t kMaxEntries = 0xFFFF;

constexpr std::uint16_t kVersionNeeded = 20;                 // 2.0: Deflate
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 20u;    // Unix, 2.0
constexpr std::uint32_t kExternalAttrs = 0100644u << 16;     // regular file, rw-r--r--
// Set only for names with a byte of 0x80 or above, marking the name as UTF-8.
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kMethodDeflate = 8;

void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
// Little-endian, as ZIP requires: put32(0x04034b50) writes 50 4B 03 04.
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool is_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// MS-DOS date and time of a UTC instant; 1980-01-01 00:00 outside 1980..2107.
std::pair<std::uint16_t, std::uint16_t> dos_time_date(std::chrono::system_clock::time_point tp) {
    // Sub-second parts are dropped before converting.
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(tp));
    std::tm tm{};
    // tm_year counts from 1900, so 80..207 is 1980..2107, the span of the 7-bit DOS year. The
    // fallback date 33 packs year 0, month 1, day 1.
    if (gmtime_r(&t, &tm) == nullptr || tm.tm_year < 80 || tm.tm_year > 207)
        return {0, (0u << 9) | (1u << 5) | 1u};
    // DOS time keeps seconds in 5 bits, halved: 13:45:31 packs as 26624 + 1440 + 15 = 28079.
    const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    const auto date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    return {time, date};
}

}  // namespace

// Every header of this archive carries this one timestamp.
Writer::Writer(std::chrono::system_clock::time_point mtime) {
    std::tie(dos_time_, dos_date_) = dos_time_date(mtime);
}

Writer::Writer(int fd, std::chrono::system_clock::time_point mtime) : Writer(mtime) { fd_ = fd; }

// Write failures stick: once write_error_ is set, every later flush, check_new_entry and finish
// returns that message.
std::expected<void, std::string> Writer::flush() {
    // With a negative fd_, bytes stay in out_ until finish returns them.
    if (fd_ < 0) return {};
    if (!write_error_.empty()) return std::unexpected(write_error_);
    std::string_view rest = out_;
    while (!rest.empty()) {
        const ssize_t w = ::write(fd_, rest.data(), rest.size());
        // An interrupted write is retried, and short writes loop until out_ is fully written.
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            write_error_ = std::system_category().message(errno);
            // The unsent bytes are dropped, so the archive on the descriptor cannot be completed.
            out_.clear();
            return std::unexpected(write_error_);
        }
        rest.remove_prefix(static_cast<size_t>(w));
    }
    written_ += out_.size();
    out_.clear();
    out_.shrink_to_fit();  // the next entry may be much smaller
    return {};
}

// Checks run in this order, and the first failure is the one reported; the name limit is the
// 16-bit length field.
std::expected<void, std::string> Writer::check_new_entry(std::string_view name, std::uint64_t size) const {
    if (finished_) return std::unexpected("the archive is already finished");
    if (count_ >= kMaxEntries) return std::unexpected("too many entries for a ZIP archive without zip64");
    if (name.empty()) return std::unexpected("empty entry name");
    if (name.size() > 0xFFFF) return std::unexpected("entry name too long");
    if (size > kMax32) return std::unexpected("file too large for a ZIP archive without zip64");
    if (!write_error_.empty()) return std::unexpected(write_error_);
    if (pos() > kMax32) return std::unexpected("archive too large for ZIP without zip64");
    return {};
}

// Fixed part is 30 bytes: CRC at offset 14, compressed size at 18, size at 22, name length at 26.
// add passes 0 for csize and patches offset 18 afterwards.
std::string Writer::local_header(std::string_view name, std::uint32_t crc, std::uint64_t csize,
                                 std::uint64_t size) const {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, kVersionNeeded);
    put16(h, is_ascii(name) ? 0 : kFlagUtf8);
    put16(h, kMethodDeflate);
    put16(h, dos_time_);
    put16(h, dos_date_);
    put32(h, crc);
    put32(h, static_cast<std::uint32_t>(csize));
    put32(h, static_cast<std::uint32_t>(size));
    put16(h, static_cast<std::uint16_t>(name.size()));
    put16(h, 0);  // extra field
    h.append(name);
    return h;
}

// count_ grows only here, so an entry refused or failed earlier neither counts nor appears in the
// directory.
void Writer::add_central(std::string_view name, std::uint32_t crc, std::uint64_t csize, std::uint64_t size,
                         std::uint64_t offset) {
    put32(central_, 0x02014b50);
    put16(central_, kVersionMadeBy);
    put16(central_, kVersionNeeded);
    put16(central_, is_ascii(name) ? 0 : kFlagUtf8);
    put16(central_, kMethodDeflate);
    put16(central_, dos_time_);
    put16(central_, dos_date_);
    put32(central_, crc);
    put32(central_, static_cast<std::uint32_t>(csize));
    put32(central_, static_cast<std::uint32_t>(size));
    put16(central_, static_cast<std::uint16_t>(name.size()));
    put16(central_, 0);  // extra field
    put16(central_, 0);  // comment
    put16(central_, 0);  // disk number
    put16(central_, 0);  // internal attributes
    put32(central_, kExternalAttrs);
    put32(central_, static_cast<std::uint32_t>(offset));
    central_.append(name);
    ++count_;
}

namespace {

// Raw Deflate (no zlib header: -15 window bits) at the default level, written
// at `dst`; the compressed size, or the failure.
std::expected<std::uint64_t, std::string> deflate_into(std::span<const std::uint8_t> data, char* dst,
                                                       uLong room) {
    // A single deflate call with Z_FINISH: the caller sizes room by deflateBound, so the stream is
    // expected to end in one pass.
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::unexpected("deflate could not start");
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(dst);
    // avail_out is 32-bit in zlib, so the room given is capped at its maximum.
    zs.avail_out = static_cast<uInt>(std::min<uLong>(room, std::numeric_limits<uInt>::max()));
    const int rc = deflate(&zs, Z_FINISH);
    const std::uint64_t csize = zs.total_out;
    const bool out_of_room = zs.avail_out == 0;
    deflateEnd(&zs);
    // Output filled without the stream ending means the data did not fit the room given.
    if (rc != Z_STREAM_END && out_of_room) return std::unexpected("entry too large for a ZIP archive without zip64");
    if (rc != Z_STREAM_END) return std::unexpected(fmt::format("deflate failed ({})", rc));
    if (csize > kMax32) return std::unexpected("entry too large for a ZIP archive without zip64");
    return csize;
}

// Room for the worst case; without a stream zlib answers its conservative bound,
// which spares setting up a second stream per entry.
uLong deflate_bound(std::uint64_t size) { return deflateBound(Z_NULL, static_cast<uLong>(size)); }

}  // namespace

// Compresses and computes the CRC apart from any Writer, so add_deflated only has to copy the
// bytes.
std::expected<Deflated, std::string> deflate_entry(std::span<const std::uint8_t> data) {
    if (data.size() > kMax32) return std::unexpected("file too large for a ZIP archive without zip64");
    const uLong bound = deflate_bound(data.size());
    Deflated d;
    d.size = data.size();
    d.crc = static_cast<std::uint32_t>(crc32_z(0L, data.data(), data.size()));
    std::expected<std::uint64_t, std::string> csize = 0;
    // The string's final size is the callback's return value: the compressed size, or 0 on
    // failure.
    d.bytes.resize_and_overwrite(bound, [&](char* p, size_t) {
        csize = deflate_into(data, p, bound);
        return csize ? *csize : 0;
    });
    if (!csize) return std::unexpected(csize.error());
    return d;
}

std::expected<void, std::string> Writer::add(std::string_view name, std::span<const std::uint8_t> data) {
    if (auto r = check_new_entry(name, data.size()); !r) return r;
    const uLong bound = deflate_bound(data.size());
    // Recorded for the central directory, which points at this local header.
    const std::uint64_t offset = pos();  // in the whole archive
    const size_t local = out_.size();    // in the buffer
    const auto crc = static_cast<std::uint32_t>(crc32_z(0L, data.data(), data.size()));
    // The compressed size is patched into the local header once Deflate is done.
    const std::string header = local_header(name, crc, 0, data.size());
    const size_t data_start = local + header.size();
    std::expected<std::uint64_t, std::string> csize = 0;
    // Deflate straight into the archive; resize_and_overwrite spares zero-filling the room.
    out_.resize_and_overwrite(data_start + bound, [&](char* p, size_t) {
        std::memcpy(p + local, header.data(), header.size());
        csize = deflate_into(data, p + data_start, bound);
        // On failure, returning local drops the copied header, leaving out_ as it was before this
        // entry.
        return csize ? data_start + *csize : local;
    });
    if (!csize) return std::unexpected(csize.error());
    // Only known once compressed, so the entry's bytes are cut off again if the archive would pass
    // the limit.
    if (offset + header.size() + *csize > kMax32) {
        out_.resize(local);
        return std::unexpected("archive too large for ZIP without zip64");
    }
    // Writes the compressed size into offset 18 of the local header.
    for (int i = 0; i < 4; ++i) out_[local + 18 + i] = static_cast<char>((*csize >> (8 * i)) & 0xFF);
    // add_central runs only after the flush succeeds, so a failed write leaves the entry out of
    // the directory.
    if (auto f = flush(); !f) return f;
    add_central(name, crc, *csize, data.size(), offset);
    return {};
}

std::expected<void, std::string> Writer::add_deflated(std::string_view name, const Deflated& entry) {
    if (auto r = check_new_entry(name, entry.size); !r) return r;
    const std::uint64_t offset = pos();
    const std::string header = local_header(name, entry.crc, entry.bytes.size(), entry.size);
    // Here the compressed size is known beforehand, so the limit is checked before anything is
    // appended.
    if (entry.bytes.size() > kMax32 || offset + header.size() + entry.bytes.size() > kMax32)
        return std::unexpected("archive too large for ZIP without zip64");
    out_.append(header);
    out_.append(entry.bytes);
    if (auto f = flush(); !f) return f;
    add_central(name, entry.crc, entry.bytes.size(), entry.size, offset);
    return {};
}

// With a descriptor, the returned bytes are only the central directory and end record, the entries
// having been flushed; without one they are the whole archive.
std::expected<std::string, std::string> Writer::finish() {
    if (finished_) return std::unexpected("the archive is already finished");
    if (!write_error_.empty()) return std::unexpected(write_error_);
    const std::uint64_t cd_offset = pos();
    if (cd_offset > kMax32 || central_.size() > kMax32 || cd_offset + central_.size() > kMax32)
        return std::unexpected("archive too large for ZIP without zip64");
    // Set only after the size checks pass, so a refused finish leaves the archive open.
    finished_ = true;
    const auto cd_size = static_cast<std::uint32_t>(central_.size());
    out_.append(central_);
    central_.clear();
    central_.shrink_to_fit();
    put32(out_, 0x06054b50);
    put16(out_, 0);  // this disk
    put16(out_, 0);  // disk with the central directory
    // Entries on this disk, then entries in total: the same count, since there is one disk.
    put16(out_, static_cast<std::uint16_t>(count_));
    put16(out_, static_cast<std::uint16_t>(count_));
    put32(out_, cd_size);
    put32(out_, static_cast<std::uint32_t>(cd_offset));
    put16(out_, 0);  // comment
    return std::move(out_);
}

// Puts the tail back into out_ so flush writes it to the descriptor.
std::expected<void, std::string> Writer::finish_file() {
    auto rest = finish();
    if (!rest) return std::unexpected(rest.error());
    out_ = std::move(*rest);
    return flush();
}

// Scans components from the end. "a/b/" and "a/b/." give b; a ".." or an invalid UTF-8 component
// stops the scan, and the fallback is returned.
std::string base_name(std::string_view path, std::string_view fallback) {
    while (!path.empty()) {
        const size_t slash = path.find_last_of('/');
        std::string_view comp = slash == std::string_view::npos ? path : path.substr(slash + 1);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
        if (comp.empty() || comp == ".") continue;  // "a/b/" and "a/b/." name b
        if (comp == ".." || !utf8::is_valid(comp)) break;
        return std::string(comp);
    }
    return std::string(fallback);
}

std::string EntryNamer::take(std::string_view path) {
    std::string name = base_name(path, "file.pdf");
    if (used_.insert(name).second) return name;

    const size_t dot = name.find_last_of('.');
    const bool has_ext = dot != std::string::npos && dot != 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot + 1) : std::string("pdf");
    // A candidate can clash with a name taken earlier, such as a file really called report-1.pdf;
    // then the next n is tried.
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = fmt::format("{}-{}.{}", stem.empty() ? "file" : stem, n, ext);
        if (used_.insert(candidate).second) return candidate;
    }
}

}  // namespace sealdesk::zip
