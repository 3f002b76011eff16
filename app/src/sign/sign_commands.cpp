// sign_pdf_with_image: one document through the engine's /sign endpoint.
#include "lib/clock.hpp"
#include "lib/db.hpp"
#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "sign/command_support.hpp"
#include "sign/commands.hpp"
#include "sign/engine_client.hpp"
#include "sign/sign_meta.hpp"
#include "sign/history_rows.hpp"
#include "sign/payloads.hpp"
#include "sign/sign_replies.hpp"
#include "sign/signed_names.hpp"
#include "sign/signed_output.hpp"

#include <fmt/format.h>

namespace sealdesk::sign {
namespace {

// The inline history route of this command, with its own log texts: the
// row's id, none without a user, or why the row could not be written.
std::expected<std::optional<int32_t>, std::string> record_history(std::optional<int32_t> user_id,
                                                                  std::string_view title,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view mode,
                                                                  const std::vector<SignatureBox>& boxes) {
    // Without a user no row is written; this gives an empty id rather than an error, so the reply
    // still carries the normal success message.
    if (!user_id) return std::nullopt;
    auto db = open_db(recording_busy_wait());
    if (!db) {
        log::warn(log::kSign, "Could not open DB for history insert: {}", db.error());
        // The error text is returned as well as logged so the caller can report it through
        // not_recorded_text.
        return std::unexpected(db.error());
    }
    auto done = execute_history_insert(*db, *user_id, title, path_text(path), sign_method_label(mode),
                                       page_count(boxes), now_rfc3339());
    if (!done) {
        log::warn(log::kSign, "Failed to insert history record: {}", done.error());
        return std::unexpected(done.error());
    }
    // The id is read from the same connection straight after the insert, so it belongs to the row
    // just written.
    const auto id = static_cast<int32_t>(db->last_insert_rowid());
    log::info(log::kSign, "History record inserted for user_id={}", *user_id);
    return id;
}

}  // namespace

// Runs every step in sequence: decode the PDF, build and encode the engine description, call the
// engine, check status and body, save the file, record history. Any failure before the file is
// saved returns a failed reply and nothing is written.
SignResponse sign_pdf_with_image(SignRequest req) {
    log::info(log::kSign, "Sign request received: mode={}, {} boxes, doc_title={}, show_verified_badge={}",
              req.mode, req.boxes.size(), debug_text(req.doc_title),
              req.show_verified_badge ? fmt::format("Some({})", *req.show_verified_badge) : std::string("None"));

    auto pdf = decode_base64_payload(std::move(req.pdf_base64));
    if (!pdf) return sign_error_response(fmt::format("Invalid PDF data: {}", pdf.error()));
    release(req.pdf_base64);  // the decoded bytes are all we need from here on
    log::info(log::kSign, "PDF size: {} bytes", pdf->size());

    SignMeta meta = box_sign_meta(req, true);  // a box names the signer chosen for it
    meta.image_base64 = strip_data_url_prefix(req.image_base64);
    release(req.image_base64);
    // Unlike the session path, this command passes the placement mode (default "custom") and the
    // search keys through to the engine.
    meta.placement_mode = req.placement_mode.value_or("custom");
    // Copied out so the title chosen by box_sign_meta also names the saved file and the history
    // row.
    const std::string document_name = meta.document_name;
    meta.search_text = req.search_text;
    meta.search_direction = req.search_direction;
    meta.search_gap = req.search_gap;
    meta.search_width = req.search_width;
    meta.search_height = req.search_height;

    // Refused when a box size leaves the float range, e.g. width_percent 1e37 times 595 gives
    // 5.95e39, which becomes infinity.
    auto meta_json = encode_sign_meta(meta);
    if (!meta_json) return sign_error_response(fmt::format("JSON serialize failed: {}", meta_json.error()));
    // Freed only now, because the JSON text holds its own copy of the image.
    release(meta.image_base64);

    log::info(log::kSign, "Sending sign request to Java engine on port 18899...");
    EngineCall call;
    call.endpoint = Endpoint::sign;
    call.form = SignForm{as_bytes(*pdf), *meta_json};
    auto answer = call_engine(call);
    // The PDF buffer is freed as soon as the call returns, whatever the outcome.
    release(*pdf);
    // A client set-up failure and a not_ours error give their own texts; any other failure adds
    // the engine-running hint and passes on the engine's stop value.
    if (!answer) {
        if (answer.error().kind == EngineErrorKind::client_init)
            return sign_error_response(fmt::format("HTTP client init failed: {}", answer.error().text));
        if (answer.error().kind == EngineErrorKind::not_ours) return sign_error_response(answer.error().text);
        return sign_error_response(
            fmt::format("Failed to call Java engine: {}. Is the engine running?", answer.error().text),
            answer.error().stop);
    }

    const std::string status = status_with_reason(answer->status);
    log::info(log::kSign, "Java responded with status: {}", status);
    // A non-2xx answer is reported with the engine's body, or "<no body>" when it has none.
    if (!answer->is_success())
        return sign_error_response(engine_refusal_text(answer->status, answer->body_text().value_or("<no body>")),
                                   answer->stop);
    // Checked only after the status, so a refusal is reported before a read error.
    if (answer->body_error)
        return sign_error_response(fmt::format("Failed to read response: {}", *answer->body_error), answer->stop);
    // A 2xx body that is not a PDF is rejected before anything is saved.
    if (auto why = not_a_pdf(answer->body)) return sign_error_response(fmt::format("Failed to read response: {}", *why));
    log::info(log::kSign, "Received signed PDF: {} bytes", answer->body.size());

    const auto dir = signed_output_dir();
    auto path = write_new_file(dir, signed_file_name(document_name, file_timestamp()), as_text(answer->body));
    if (!path) return sign_error_response(fmt::format("Failed to write signed file: {}", path.error()));
    log::info(log::kSign, "Signed PDF saved to: {}", path->string());

    // A history failure does not undo the signing: the file already exists, so the reply stays
    // successful and only its message changes.
    const auto document_id = record_history(req.user_id, document_name, *path, req.mode, req.boxes);

    SignResponse reply;
    reply.success = true;
    reply.message = document_id ? fmt::format("PDF signed successfully with {} signature(s)", req.boxes.size())
                                : not_recorded_text(*path, document_id.error());
    // The body is moved here, after its last use in writing the file.
    reply.signed_pdf_base64 = json_io::Base64Bytes{std::move(answer->body)};  // encoded as the reply is written
    reply.signed_path = path_text(*path);
    // Both an empty id (no user) and a failed insert leave document_id empty.
    reply.document_id = document_id.value_or(std::nullopt);
    return reply;
}

}  // namespace sealdesk::sign
