#pragma once
// Where signed output lives and what it is called, the page's base64 texts,
// the history row of one signed document and the failure reply of the
// signing commands.
#include "lib/db.hpp"
#include "platform/partial_file.hpp"
#include "platform/process.hpp"
#include "sign/engine_client.hpp"
#include "sign/records.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sealdesk::sign {

// <Documents>/CorvaneSealdesk/Signed (else under HOME, else "."), created
// when missing where no link of another user lies on the way; a failure to
// create it shows up in the following write.
std::filesystem::path signed_output_dir();
// The same folder, not created.
std::filesystem::path signed_output_path();

// Letters and digits (Unicode), "_" and "-" kept; every other character
// becomes one "_". Nothing is trimmed.
std::string sanitize_file_title(std::string_view title);
// As above, spaces kept too, then trimmed; for batch archive names.
std::string sanitize_batch_title(std::string_view title);

// Longest file name (bytes) that the file systems we write to accept, and the
// room kept in it for the "-{n}" that a taken name gets (up to "-99999").
inline constexpr size_t kNameMax = 255;
inline constexpr size_t kCollisionRoom = 6;

// `title` cut at a character boundary so that it and `rest` more bytes, with
// the collision room, fit in one file name.
std::string fit_title(std::string title, size_t rest);

// "{title}_{stamp}_signed.pdf" with the cleaned title, shortened to fit.
std::string signed_file_name(std::string_view title, std::string_view stamp);
// "{title}_{stamp}.zip" with the batch rule's title, shortened to fit.
std::string batch_archive_name(std::string_view title, std::string_view stamp);

// UTC "%Y%m%d_%H%M%S".
std::string file_timestamp(std::chrono::system_clock::time_point t);
inline std::string file_timestamp() { return file_timestamp(std::chrono::system_clock::now()); }

// A path as text for replies and rows; invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Gives the whole file `file` the name `name` in its folder (`dir`, as named
// in the path answered), or "-1", "-2", ... before its extension when that is
// taken; never replaces a file. The error is the OS error text, and then the
// file keeps no name.
std::expected<std::filesystem::path, std::string> publish_numbered(platform::PartialFile& file,
                                                                   const std::filesystem::path& dir,
                                                                   std::string_view name);

// Writes all of `bytes`; the OS error text on failure.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Writes `bytes` to a file of its own in `dir`, syncs it, then gives it the
// name `name`, or "-1", "-2", ... before its extension when that is taken:
// nothing incomplete ever lies under a real name, and no file is replaced.
// On failure nothing is left behind and the OS error text is returned. A
// link of another user on the way to `dir` is not followed, and the text
// names it.
std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& dir,
                                                                 std::string_view name, std::string_view bytes);

// "{title}_{stamp}_signed.pdf" in the signed-output folder. A failure is
// logged (warn) and returned as "Failed to write signed file: {}".
std::expected<std::filesystem::path, std::string> save_signed_pdf(std::string_view bytes, std::string_view title);

// Everything up to and including the first "base64," dropped, Unicode white
// space trimmed at both ends.
std::string_view strip_data_url_view(std::string_view text);
inline std::string strip_data_url_prefix(std::string_view text) { return std::string(strip_data_url_view(text)); }

// Strict standard base64 (canonical padding, zero trailing bits) after the
// prefix is stripped; failure "base64 decode failed: {}".
std::expected<std::string, std::string> decode_base64_payload(std::string_view text);
// The same, decoded into the text's own buffer: a document is held once, not twice.
std::expected<std::string, std::string> decode_base64_payload(std::string&& text);

// "DSC Token", "Image + DSC", "Image" or "Unknown".
std::string sign_method_label(std::string_view mode);

// Largest box page (compared unsigned, stored as the same 32 bits signed), 1 without boxes.
int32_t page_count(const std::vector<SignatureBox>& boxes);

// Inserts one `documents` row; the number of changed rows or the database error.
std::expected<int, std::string> execute_history_insert(Db& db, int32_t user_id, std::string_view title,
                                                       std::string_view signed_path, std::string_view sign_method,
                                                       int32_t page_count, std::string_view created_at);

// The history row of one signed document (session commands): its id, none
// without a user id, or why it could not be written (logged at warn). A busy
// database is waited for as long as a signing may take.
std::expected<std::optional<int32_t>, std::string> insert_history_record(std::optional<int32_t> user_id,
                                                                         std::string_view title,
                                                                         const std::filesystem::path& path,
                                                                         std::string_view mode,
                                                                         const std::vector<SignatureBox>& boxes);

// Why a History row could not be written, in the user's words, from the
// database's error text; SQLite's own text goes only to the log.
std::string history_failure_reason(std::string_view why);

// The message of a success whose document is signed and saved but has no
// History row: the file's name (the reply's signed_path has the folder) and
// the plain reason.
std::string not_recorded_text(const std::filesystem::path& path, std::string_view why);

// Logs "Sign error: {}" and gives the failure reply. A signing that ended
// because this application stopped the engine (the window closed) is no
// fault: it is logged at info.
SignResponse sign_error_response(std::string message, EngineStop stop = EngineStop::none);

}  // namespace sealdesk::sign
