#pragma once
// Handlers of the signing commands, as the command table registers them.
#include "sign/records.hpp"

#include <cstddef>
#include <expected>
#include <string>

namespace sealdesk::sign {

SignResponse sign_pdf_with_image(SignRequest payload);
SessionStartResponse session_start(SessionStartRequest payload);
SignResponse session_sign(SessionSignRequest payload);
bool session_end(std::string session_token);
SignResponse multi_sign(SignRequest payload);
CertificatesResponse list_certificates();
// The one command that rejects its call on failure.
std::expected<std::nullptr_t, std::string> open_file_in_default_app(std::string file_path);
FinalizeBatchResponse finalize_batch_zip(FinalizeBatchRequest payload);

}  // namespace sealdesk::sign
