#pragma once
// The one ZIP writer of the application (batch archives and zip_files):
// Deflate at the default level, one modification time for every entry
// (UTC, MS-DOS form, 1980-01-01 00:00 when out of range), Unix mode 0644,
// no encryption, no zip64, the UTF-8 flag on names that are not ASCII.
// An archive without entries is still a valid (empty) archive.
#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace sealdesk::zip {

// One entry's data deflated ahead of time, on any thread, so that a caller can
// compress several files at once; Writer::add_deflated then stores it.
struct Deflated {
    std::string bytes;       // raw Deflate stream
    std::uint32_t crc = 0;   // CRC-32 of the uncompressed data
    std::uint64_t size = 0;  // uncompressed size
};
std::expected<Deflated, std::string> deflate_entry(std::span<const std::uint8_t> data);
inline std::expected<Deflated, std::string> deflate_entry(std::string_view data) {
    return deflate_entry({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

class Writer {
public:
    explicit Writer(std::chrono::system_clock::time_point mtime = std::chrono::system_clock::now());
    // Streams the archive to an open file instead of building it in memory:
    // each entry is written out as soon as it is added, so only one entry is
    // held at a time. The caller keeps the descriptor and closes it.
    Writer(int fd, std::chrono::system_clock::time_point mtime);
    // Adds one entry with its whole data. Refused, leaving the archive as it
    // was, past 65535 entries or 4 GiB (no zip64) and after finish().
    std::expected<void, std::string> add(std::string_view name, std::span<const std::uint8_t> data);
    std::expected<void, std::string> add(std::string_view name, std::string_view data) {
        return add(name, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    }
    // Same, for data deflated by deflate_entry().
    std::expected<void, std::string> add_deflated(std::string_view name, const Deflated& entry);
    size_t entry_count() const { return count_; }
    // Writes the central directory and hands over the archive's bytes; once.
    std::expected<std::string, std::string> finish();
    // The same for an archive streamed to a file: the rest goes to the file.
    // Fails when any earlier write to the file failed.
    std::expected<void, std::string> finish_file();

private:
    std::expected<void, std::string> check_new_entry(std::string_view name, std::uint64_t size) const;
    std::string local_header(std::string_view name, std::uint32_t crc, std::uint64_t csize, std::uint64_t size) const;
    void add_central(std::string_view name, std::uint32_t crc, std::uint64_t csize, std::uint64_t size,
                     std::uint64_t offset);

    // Bytes written to the file so far, and the whole archive's position.
    std::uint64_t pos() const { return written_ + out_.size(); }
    // File mode: hands the buffered bytes to the file.
    std::expected<void, std::string> flush();

    int fd_ = -1;
    std::uint64_t written_ = 0;
    std::string write_error_;  // the first failed write; the archive is lost then
    std::string out_;
    std::string central_;
    size_t count_ = 0;
    std::uint16_t dos_time_ = 0, dos_date_ = 0;
    bool finished_ = false;
};

// The last component of a path ("x/" gives "x") when there is one and it is
// valid UTF-8, else `fallback`. Also names the file of read_file_as_base64.
std::string base_name(std::string_view path, std::string_view fallback);

// Entry names: the last path component (or "file.pdf"); a name already used
// becomes "{stem}-{n}.{ext}" with n from 1 ("file" and "pdf" when missing).
class EntryNamer {
public:
    std::string take(std::string_view path);

private:
    std::set<std::string> used_;
};

}  // namespace sealdesk::zip
