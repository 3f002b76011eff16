#pragma once
// Request and reply records of the signing commands. Each is described once
// here and read/written by the JSON layer (lib/json_record.hpp): a
// std::optional member is an optional field (absent or null gives none).
#include "lib/dispatch.hpp"
#include "lib/json_record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sealdesk::sign {

using json_io::field;
using TextMap = json_io::TextEntries;  // additional fields, in the order the page sent them

// One signature box on one page; positions and sizes are fractions of the page.
struct SignatureBox {
    uint32_t page = 0;  // 1 for the first page
    double x_percent = 0;
    double y_percent = 0;
    double width_percent = 0;
    double height_percent = 0;
    float page_width = 0;   // required, yet never used: sizes go against A4
    float page_height = 0;
    std::optional<std::string> cert_alias;

    static constexpr std::string_view record_name = "SignatureBox";
    static constexpr size_t min_array_len = 7;  // cert_alias may be left off
    static constexpr auto fields() {
        return std::tuple{field("page", &SignatureBox::page),
                          field("x_percent", &SignatureBox::x_percent),
                          field("y_percent", &SignatureBox::y_percent),
                          field("width_percent", &SignatureBox::width_percent),
                          field("height_percent", &SignatureBox::height_percent),
                          field("page_width", &SignatureBox::page_width),
                          field("page_height", &SignatureBox::page_height),
                          field("cert_alias", &SignatureBox::cert_alias)};
    }
};

// Argument `payload` of sign_pdf_with_image and multi_sign (17 fields).
struct SignRequest {
    std::string pdf_base64;
    std::string image_base64;  // data URL or bare base64; "" without an image
    std::vector<SignatureBox> boxes;
    std::optional<std::string> doc_title;
    std::string mode;
    std::optional<std::string> reason;
    std::optional<std::string> location;
    std::optional<std::string> placement_mode;
    std::optional<std::string> search_text;
    std::optional<std::string> search_direction;
    std::optional<int32_t> search_gap;
    std::optional<int32_t> search_width;
    std::optional<int32_t> search_height;
    std::optional<int32_t> user_id;
    std::optional<bool> show_verified_badge;
    std::optional<std::string> appearance_style;
    std::optional<TextMap> custom_fields;

    static constexpr std::string_view record_name = "SignRequest";
    static constexpr auto fields() {
        return std::tuple{field("pdf_base64", &SignRequest::pdf_base64),
                          field("image_base64", &SignRequest::image_base64),
                          field("boxes", &SignRequest::boxes),
                          field("doc_title", &SignRequest::doc_title),
                          field("mode", &SignRequest::mode),
                          field("reason", &SignRequest::reason),
                          field("location", &SignRequest::location),
                          field("placement_mode", &SignRequest::placement_mode),
                          field("search_text", &SignRequest::search_text),
                          field("search_direction", &SignRequest::search_direction),
                          field("search_gap", &SignRequest::search_gap),
                          field("search_width", &SignRequest::search_width),
                          field("search_height", &SignRequest::search_height),
                          field("user_id", &SignRequest::user_id),
                          field("show_verified_badge", &SignRequest::show_verified_badge),
                          field("appearance_style", &SignRequest::appearance_style),
                          field("custom_fields", &SignRequest::custom_fields)};
    }
};

// Reply of sign_pdf_with_image, multi_sign and session_sign.
struct SignResponse {
    bool success = false;
    std::string message;
    std::optional<json_io::Base64Bytes> signed_pdf_base64;
    std::optional<std::string> signed_path;
    std::optional<int32_t> document_id;

    static constexpr std::string_view record_name = "SignResponse";
    static constexpr auto fields() {
        return std::tuple{field("success", &SignResponse::success),
                          field("message", &SignResponse::message),
                          field("signed_pdf_base64", &SignResponse::signed_pdf_base64),
                          field("signed_path", &SignResponse::signed_path),
                          field("document_id", &SignResponse::document_id)};
    }
};

// Argument `payload` of session_start (11 fields).
struct SessionStartRequest {
    std::string pdf_base64;
    std::string image_base64;
    std::vector<SignatureBox> boxes;
    std::optional<std::string> doc_title;
    std::string mode;
    std::optional<std::string> reason;
    std::optional<std::string> location;
    std::optional<int32_t> user_id;
    std::optional<bool> show_verified_badge;
    std::optional<std::string> appearance_style;
    std::optional<TextMap> custom_fields;

    static constexpr std::string_view record_name = "SessionStartRequest";
    static constexpr auto fields() {
        return std::tuple{field("pdf_base64", &SessionStartRequest::pdf_base64),
                          field("image_base64", &SessionStartRequest::image_base64),
                          field("boxes", &SessionStartRequest::boxes),
                          field("doc_title", &SessionStartRequest::doc_title),
                          field("mode", &SessionStartRequest::mode),
                          field("reason", &SessionStartRequest::reason),
                          field("location", &SessionStartRequest::location),
                          field("user_id", &SessionStartRequest::user_id),
                          field("show_verified_badge", &SessionStartRequest::show_verified_badge),
                          field("appearance_style", &SessionStartRequest::appearance_style),
                          field("custom_fields", &SessionStartRequest::custom_fields)};
    }
};

// Reply of session_start.
struct SessionStartResponse {
    bool success = false;
    std::string message;
    std::optional<std::string> session_token;
    std::optional<json_io::Base64Bytes> signed_pdf_base64;
    std::optional<std::string> signed_path;
    std::optional<int32_t> document_id;
    // The engine's status when it refused the request; 400 and 422 refuse this
    // file's own request before any PIN, so a batch goes on with the next file.
    std::optional<int32_t> engine_status;

    static constexpr std::string_view record_name = "SessionStartResponse";
    static constexpr auto fields() {
        return std::tuple{field("success", &SessionStartResponse::success),
                          field("message", &SessionStartResponse::message),
                          field("session_token", &SessionStartResponse::session_token),
                          field("signed_pdf_base64", &SessionStartResponse::signed_pdf_base64),
                          field("signed_path", &SessionStartResponse::signed_path),
                          field("document_id", &SessionStartResponse::document_id),
                          field("engine_status", &SessionStartResponse::engine_status)};
    }
};

// Argument `payload` of session_sign: the token, then SessionStartRequest's fields (12).
struct SessionSignRequest {
    std::string session_token;
    std::string pdf_base64;
    std::string image_base64;
    std::vector<SignatureBox> boxes;
    std::optional<std::string> doc_title;
    std::string mode;
    std::optional<std::string> reason;
    std::optional<std::string> location;
    std::optional<int32_t> user_id;
    std::optional<bool> show_verified_badge;
    std::optional<std::string> appearance_style;
    std::optional<TextMap> custom_fields;

    static constexpr std::string_view record_name = "SessionSignRequest";
    static constexpr auto fields() {
        return std::tuple{field("session_token", &SessionSignRequest::session_token),
                          field("pdf_base64", &SessionSignRequest::pdf_base64),
                          field("image_base64", &SessionSignRequest::image_base64),
                          field("boxes", &SessionSignRequest::boxes),
                          field("doc_title", &SessionSignRequest::doc_title),
                          field("mode", &SessionSignRequest::mode),
                          field("reason", &SessionSignRequest::reason),
                          field("location", &SessionSignRequest::location),
                          field("user_id", &SessionSignRequest::user_id),
                          field("show_verified_badge", &SessionSignRequest::show_verified_badge),
                          field("appearance_style", &SessionSignRequest::appearance_style),
                          field("custom_fields", &SessionSignRequest::custom_fields)};
    }
};

// Argument `payload` of finalize_batch_zip (5 fields).
struct FinalizeBatchRequest {
    std::string batch_title;
    std::vector<std::string> signed_paths;
    std::string sign_method;
    std::optional<int32_t> user_id;
    std::vector<int32_t> temp_document_ids;

    static constexpr std::string_view record_name = "FinalizeBatchRequest";
    static constexpr auto fields() {
        return std::tuple{field("batch_title", &FinalizeBatchRequest::batch_title),
                          field("signed_paths", &FinalizeBatchRequest::signed_paths),
                          field("sign_method", &FinalizeBatchRequest::sign_method),
                          field("user_id", &FinalizeBatchRequest::user_id),
                          field("temp_document_ids", &FinalizeBatchRequest::temp_document_ids)};
    }
};

// Reply of finalize_batch_zip.
struct FinalizeBatchResponse {
    bool success = false;
    std::string message;
    std::optional<std::string> zip_path;
    int32_t file_count = 0;
    // Single files that were zipped but stay on disk: which, where and why
    // ("a.pdf, b.pdf in {folder} ({why})"); "" unless single_files_kept.
    bool single_files_kept = false;
    std::string kept_why;
    // Single files refused and left out of the archive, one text each
    // ("{link} is a link of another user: not archived").
    std::vector<std::string> not_archived;

    static constexpr std::string_view record_name = "FinalizeBatchResponse";
    static constexpr auto fields() {
        return std::tuple{field("success", &FinalizeBatchResponse::success),
                          field("message", &FinalizeBatchResponse::message),
                          field("zip_path", &FinalizeBatchResponse::zip_path),
                          field("file_count", &FinalizeBatchResponse::file_count),
                          field("single_files_kept", &FinalizeBatchResponse::single_files_kept),
                          field("kept_why", &FinalizeBatchResponse::kept_why),
                          field("not_archived", &FinalizeBatchResponse::not_archived)};
    }
};

// One certificate as the engine lists it; "" where the engine gave no text.
struct CertificateInfo {
    std::string alias;
    std::string cn;
    std::string name;
    std::string issuer;
    std::string valid_to;
    std::string valid_from;
    bool can_sign = true;  // an engine that does not say counts as usable
    std::string why_not;   // "" when it can sign; else "expired 2021-01-01", "login only", ...

    static constexpr std::string_view record_name = "CertificateInfo";
    static constexpr auto fields() {
        return std::tuple{field("alias", &CertificateInfo::alias),       field("cn", &CertificateInfo::cn),
                          field("name", &CertificateInfo::name),         field("issuer", &CertificateInfo::issuer),
                          field("valid_to", &CertificateInfo::valid_to), field("valid_from", &CertificateInfo::valid_from),
                          field("can_sign", &CertificateInfo::can_sign), field("why_not", &CertificateInfo::why_not)};
    }
};

// Reply of list_certificates: `status` where the others say `success`.
struct CertificatesResponse {
    bool status = false;
    std::string message;
    std::vector<CertificateInfo> certificates;

    static constexpr std::string_view record_name = "CertificatesResponse";
    static constexpr auto fields() {
        return std::tuple{field("status", &CertificatesResponse::status),
                          field("message", &CertificatesResponse::message),
                          field("certificates", &CertificatesResponse::certificates)};
    }
};

// Reads the argument `payload` of command `cmd` as a SignRequest, or gives the
// text the call is rejected with ("invalid args `payload` for command ...").
inline std::expected<SignRequest, std::string> read_sign_payload(std::string_view cmd, Args& args) {
    return read_arg<SignRequest>(cmd, "payload", args);
}

}  // namespace sealdesk::sign
