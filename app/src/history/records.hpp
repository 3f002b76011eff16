/*
 * Replies of the history and file commands, each a plain struct with defaults for every member.
 * Each pairs a record_name equal to its own type name with a fields() tuple that maps JSON keys,
 * spelled like the member names, to its members through json_io::field. ListDocumentsResponse
 * nests DocumentRecord by value, and optional members stand for values a reply may lack, such as
 * the results of a failed command.
 */
#pragma once
// Replies of the history and file commands.
#include "lib/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sealdesk::history {

using json_io::field;

struct DocumentRecord {
    int32_t id = 0;
    std::string title;
    std::string signed_path;
    std::string sign_method;
    std::optional<int32_t> page_count;
    std::string created_at;
    bool is_batch = false;
    // Defaults to one, so a record built without setting it counts a single file.
    int32_t file_count = 1;
    bool file_exists = false;
    static constexpr std::string_view record_name = "DocumentRecord";
    // Each member appears once, keyed by its own name and in declaration order; a member added
    // above needs its own field() entry here as well.
    static constexpr auto fields() {
        using R = DocumentRecord;
        return std::tuple{field("id", &R::id), field("title", &R::title), field("signed_path", &R::signed_path),
                          field("sign_method", &R::sign_method), field("page_count", &R::page_count),
                          field("created_at", &R::created_at), field("is_batch", &R::is_batch),
                          field("file_count", &R::file_count), field("file_exists", &R::file_exists)};
    }
};

struct ListDocumentsResponse {
    // When false, message carries the reason; the file commands build it from the OS's error text
    // where there is one.
    bool success = false;
    std::string message;
    std::vector<DocumentRecord> documents;
    int32_t total_count = 0;
    static constexpr std::string_view record_name = "ListDocumentsResponse";
    static constexpr auto fields() {
        using R = ListDocumentsResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message),
                          field("documents", &R::documents), field("total_count", &R::total_count)};
    }
};

struct DeleteDocumentResponse {
    bool success = false;
    std::string message;
    bool file_kept = false;  // the row went but its file stayed, for the reason in `kept_why`
    std::string kept_why;    // "" unless file_kept
    static constexpr std::string_view record_name = "DeleteDocumentResponse";
    static constexpr auto fields() {
        using R = DeleteDocumentResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message),
                          field("file_kept", &R::file_kept), field("kept_why", &R::kept_why)};
    }
};

struct ReadFileResponse {
    bool success = false;
    std::string message;
    // Set by read_file_as_base64 only on success, together with filename; every failure leaves
    // both empty.
    std::optional<std::string> base64;
    std::optional<std::string> filename;
    static constexpr std::string_view record_name = "ReadFileResponse";
    static constexpr auto fields() {
        using R = ReadFileResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message), field("base64", &R::base64),
                          field("filename", &R::filename)};
    }
};

// The regular files directly inside a folder, as full paths in name order.
struct FolderFilesResponse {
    bool success = false;
    std::string message;
    // Left empty when the folder cannot be listed; on success it holds the sorted full paths.
    std::vector<std::string> paths;
    static constexpr std::string_view record_name = "FolderFilesResponse";
    static constexpr auto fields() {
        using R = FolderFilesResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message), field("paths", &R::paths)};
    }
};

struct SaveFileResponse {
    bool success = false;
    std::string message;
    // Set only on success: the path the copy really got, which may be a numbered "stem (n).ext"
    // rather than the name asked for.
    std::optional<std::string> saved_path;
    static constexpr std::string_view record_name = "SaveFileResponse";
    static constexpr auto fields() {
        using R = SaveFileResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message),
                          field("saved_path", &R::saved_path)};
    }
};

struct ZipFilesResponse {
    bool success = false;
    std::string message;
    std::optional<std::string> zip_base64;
    // Counts only the entries actually added, so files skipped as missing or unreadable are left
    // out; zero on every failure.
    int32_t file_count = 0;
    static constexpr std::string_view record_name = "ZipFilesResponse";
    static constexpr auto fields() {
        using R = ZipFilesResponse;
        return std::tuple{field("success", &R::success), field("message", &R::message),
                          field("zip_base64", &R::zip_base64), field("file_count", &R::file_count)};
    }
};

}  // namespace sealdesk::history
