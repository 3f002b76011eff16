// multi_sign: one document whose boxes each name their own signer certificate.
// No anchor text, no history row; the stamp image only in a mode that draws it.
#include "sign/command_support.hpp"
#include "sign/commands.hpp"
#include "sign/engine_client.hpp"
#include "sign/sign_meta.hpp"
#include "sign/payloads.hpp"
#include "sign/sign_replies.hpp"
#include "sign/signed_names.hpp"
#include "sign/signed_output.hpp"

#include <fmt/format.h>

#include <chrono>

namespace sealdesk::sign {

SignResponse multi_sign(SignRequest req) {
    auto pdf = decode_base64_payload(std::move(req.pdf_base64));
    if (!pdf) return sign_error_response(fmt::format("Invalid PDF data: {}", pdf.error()));
    release(req.pdf_base64);

    SignMeta meta = box_sign_meta(req, true);  // each box names its signer
    // Image + DSC keeps its image for every signer; a certificate alone sends none.
    if (meta.mode != "dsc") meta.image_base64 = strip_data_url_prefix(req.image_base64);
    release(req.image_base64);
    auto meta_json = encode_sign_meta(meta);
    if (!meta_json) return sign_error_response(fmt::format("JSON serialize failed: {}", meta_json.error()));
    release(meta.image_base64);

    EngineCall call;
    call.endpoint = Endpoint::sign_multi;
    call.form = SignForm{as_bytes(*pdf), *meta_json};
    auto answer = call_engine(call);
    release(*pdf);
    if (!answer) {
        if (answer.error().kind == EngineErrorKind::client_init)
            return sign_error_response(fmt::format("HTTP client init failed: {}", answer.error().text));
        if (answer.error().kind == EngineErrorKind::not_ours) return sign_error_response(answer.error().text);
        return sign_error_response(fmt::format("Could not reach signing engine: {}", answer.error().text),
                                   answer.error().stop);
    }
    if (!answer->is_success())
        return sign_error_response(engine_refusal_text(answer->status, answer->body_text().value_or("")),
                                   answer->stop);
    if (answer->body_error)
        return sign_error_response(fmt::format("Failed to read signed PDF: {}", *answer->body_error), answer->stop);
    if (auto why = not_a_pdf(answer->body))
        return sign_error_response(fmt::format("Failed to read signed PDF: {}", *why));

    const auto dir = signed_output_dir();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    auto path = write_new_file(dir, fmt::format("signed_multi_{}.pdf", secs), as_text(answer->body));
    if (!path) return sign_error_response(fmt::format("Failed to save signed PDF: {}", path.error()));

    SignResponse r;
    r.success = true;
    r.message = "Signed successfully";
    r.signed_pdf_base64 = json_io::Base64Bytes{std::move(answer->body)};  // encoded as the reply is written
    r.signed_path = path_text(*path);
    return r;
}

}  // namespace sealdesk::sign
