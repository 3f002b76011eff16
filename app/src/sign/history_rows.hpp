#pragma once
// The History row of one signed document, and the texts for one that could not be recorded.
#include "lib/db.hpp"
#include "sign/records.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sealdesk::sign {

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

}  // namespace sealdesk::sign
