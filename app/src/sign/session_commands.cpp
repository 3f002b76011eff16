// Engine sessions: session_start signs the first document of a batch and
// receives the session token, session_sign signs each further one with it,
// session_end closes the session. The back end keeps no session state.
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

#include <algorithm>

namespace sealdesk::sign {
namespace {

// Steps shared by session_start and session_sign, up to an answer with a 2xx
// status: decode, describe, send, check the status. The text is the reply's
// failure message.
struct SendFailure {
    std::string message;
    std::optional<int32_t> engine_status;  // set when the engine answered outside 200..299
    EngineStop stop = EngineStop::none;
};

template <class Request>
std::expected<EngineAnswer, SendFailure> send_document(Request& req, Endpoint endpoint,
                                                       std::optional<std::string> token,
                                                       std::string_view send_failure) {
    auto pdf = decode_base64_payload(std::move(req.pdf_base64));
    if (!pdf) return std::unexpected(SendFailure{fmt::format("Invalid PDF data: {}", pdf.error())});
    release(req.pdf_base64);

    // A session always places signatures in boxes, with no search keys. The
    // shared box's chosen signer travels so the engine logs in with it.
    SignMeta meta = box_sign_meta(req, true);
    meta.image_base64 = strip_data_url_prefix(req.image_base64);
    release(req.image_base64);
    auto meta_json = encode_sign_meta(meta);
    if (!meta_json) return std::unexpected(SendFailure{fmt::format("JSON serialize failed: {}", meta_json.error())});
    release(meta.image_base64);

    EngineCall call;
    call.endpoint = endpoint;
    call.token = std::move(token);
    call.form = SignForm{as_bytes(*pdf), *meta_json};
    auto answer = call_engine(call);
    release(*pdf);
    if (!answer) {
        if (answer.error().kind == EngineErrorKind::client_init)
            return std::unexpected(SendFailure{fmt::format("HTTP client init failed: {}", answer.error().text)});
        if (answer.error().kind == EngineErrorKind::not_ours) return std::unexpected(SendFailure{answer.error().text});
        return std::unexpected(
            SendFailure{fmt::format("{}{}", send_failure, answer.error().text), std::nullopt, answer.error().stop});
    }
    if (!answer->is_success())
        return std::unexpected(SendFailure{engine_refusal_text(answer->status, answer->body_text().value_or("")),
                                           static_cast<int32_t>(answer->status), answer->stop});
    return std::move(*answer);
}

// Visible ASCII or tab only; anything else cannot travel back in a URL as sent.
bool usable_token(std::string_view value) {
    return std::ranges::all_of(value, [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == 0x09 || (c >= 0x20 && c <= 0x7E);
    });
}

SessionStartResponse start_failure(std::string message) {
    SessionStartResponse r;
    r.success = false;
    r.message = std::move(message);
    return r;
}

}  // namespace

SessionStartResponse session_start(SessionStartRequest req) {
    log::info(log::kSign, "Session start: mode={}, {} boxes, doc_title={}", req.mode, req.boxes.size(),
              debug_text(req.doc_title));

    auto answer = send_document(req, Endpoint::session_start, std::nullopt, "Failed to call Java engine: ");
    if (!answer) {
        SessionStartResponse r = start_failure(std::move(answer.error().message));
        r.engine_status = answer.error().engine_status;
        return r;
    }

    const auto tokens = answer->header_values("X-Session-Token");
    if (tokens.empty() || !usable_token(tokens.front())) return start_failure("No session token returned by Java");
    const std::string& token = tokens.front();
    // From here on the session is open whatever happens to this document: the
    // page needs the token to sign the other documents and to end it.
    auto failed_with_token = [&](std::string message) {
        SessionStartResponse r = start_failure(std::move(message));
        r.session_token = token;
        return r;
    };
    if (answer->body_error) return start_failure(fmt::format("Failed to read response: {}", *answer->body_error));
    if (auto why = not_a_pdf(answer->body)) return failed_with_token(fmt::format("Failed to read response: {}", *why));

    const std::string document_name = req.doc_title.value_or("document");
    auto path = save_signed_pdf(as_text(answer->body), document_name);
    if (!path) return failed_with_token(std::move(path.error()));
    const auto document_id = insert_history_record(req.user_id, document_name, *path, req.mode, req.boxes);

    SessionStartResponse r;
    r.success = true;
    r.message = document_id ? std::string("Session started, 1st PDF signed") : not_recorded_text(*path, document_id.error());
    r.session_token = token;
    r.signed_pdf_base64 = json_io::Base64Bytes{std::move(answer->body)};  // encoded as the reply is written
    r.signed_path = path_text(*path);
    r.document_id = document_id.value_or(std::nullopt);
    return r;
}

SignResponse session_sign(SessionSignRequest req) {
    log::info(log::kSign, "Session sign: token={}, doc_title={}", fingerprint(req.session_token),
              debug_text(req.doc_title));

    auto answer = send_document(req, Endpoint::session_sign, req.session_token, "Failed to call Java: ");
    if (!answer) return sign_error_response(std::move(answer.error().message), answer.error().stop);
    if (answer->body_error)
        return sign_error_response(fmt::format("Failed to read response: {}", *answer->body_error), answer->stop);
    if (auto why = not_a_pdf(answer->body))
        return sign_error_response(fmt::format("Failed to read response: {}", *why));

    const std::string document_name = req.doc_title.value_or("document");
    auto path = save_signed_pdf(as_text(answer->body), document_name);
    if (!path) return sign_error_response(std::move(path.error()));
    const auto document_id = insert_history_record(req.user_id, document_name, *path, req.mode, req.boxes);

    SignResponse r;
    r.success = true;
    r.message = document_id ? fmt::format("PDF signed with {} signature(s)", req.boxes.size())
                            : not_recorded_text(*path, document_id.error());
    r.signed_pdf_base64 = json_io::Base64Bytes{std::move(answer->body)};  // encoded as the reply is written
    r.signed_path = path_text(*path);
    r.document_id = document_id.value_or(std::nullopt);
    return r;
}

bool session_end(std::string session_token) {
    log::info(log::kSign, "Session end: token={}", fingerprint(session_token));
    EngineCall call;
    call.endpoint = Endpoint::session_end;
    call.token = std::move(session_token);
    call.read_body = false;
    auto answer = call_engine(call);
    return answer && answer->is_success();
}

}  // namespace sealdesk::sign
