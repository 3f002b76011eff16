// list_certificates: the signer certificates the engine finds on the tokens.
#include "sign/command_support.hpp"
#include "sign/commands.hpp"
#include "sign/engine_client.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sealdesk::sign {
namespace {

using nlohmann::json;

CertificatesResponse failure(std::string message) {
    CertificatesResponse r;
    r.status = false;
    r.message = std::move(message);
    return r;
}

// A member that is missing or not a string reads as "".
std::string text_member(const json& element, const char* key) {
    if (!element.is_object()) return {};
    auto it = element.find(key);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only an explicit false marks a certificate unusable: an older engine leaves the key out.
bool can_sign_member(const json& element) {
    if (!element.is_object()) return true;
    auto it = element.find("can_sign");
    return it == element.end() || !it->is_boolean() || it->get<bool>();
}

// An answer that is not JSON: an engine that could not make the listing says
// why in plain text, and the user reads that reason rather than a parser's.
std::string not_json_text(const EngineAnswer& answer) {
    std::string text = answer.body_text().value_or("");
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (!answer.is_success())
        return engine_refusal_text(answer.status, text.empty() ? "the engine gave no reason" : std::move(text));
    if (text.empty()) return "Invalid response: the engine's answer is empty";
    return fmt::format("Invalid response: the engine's answer is not JSON: {}", text);
}

}  // namespace

CertificatesResponse list_certificates() {
    EngineCall call;
    call.endpoint = Endpoint::certificates;
    auto answer = call_engine(call);
    if (!answer) {
        if (answer.error().kind == EngineErrorKind::client_init)
            return failure(fmt::format("HTTP client error: {}", answer.error().text));
        if (answer.error().kind == EngineErrorKind::not_ours) return failure(answer.error().text);
        return failure(fmt::format("Could not reach signing engine: {}", answer.error().text));
    }
    // The status is not looked at: any answer with a usable body counts.
    if (answer->body_error) return failure(fmt::format("Invalid response: {}", *answer->body_error));
    json body = json::parse(as_text(answer->body), nullptr, false);
    if (body.is_discarded()) return failure(not_json_text(*answer));

    CertificatesResponse r;
    r.status = true;
    if (body.is_object()) {
        auto list = body.find("certificates");
        if (list != body.end() && list->is_array()) {
            for (const auto& element : *list) {
                CertificateInfo c;
                c.alias = text_member(element, "alias");
                c.cn = text_member(element, "cn");
                c.name = text_member(element, "name");
                c.issuer = text_member(element, "issuer");
                c.valid_to = text_member(element, "valid_to");
                c.valid_from = text_member(element, "valid_from");
                c.can_sign = can_sign_member(element);
                if (!c.can_sign) c.why_not = text_member(element, "why_not");
                r.certificates.push_back(std::move(c));
            }
        }
    }
    return r;
}

}  // namespace sealdesk::sign
