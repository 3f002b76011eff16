/*
 * Checks and answers signing requests against a fixed table of four certificates, producing the
 * signed PDF or a refusal with an HTTP-style status. Engine::sign logs the parts, checks a session
 * token on /session/sign, insists on exactly a pdf part followed by a meta part, parses meta, and
 * hands it to check_description. check_description validates meta with the shape tables and
 * endpoint rules and turns each position into a Stamp for make_signed_pdf. Sessions live in
 * sessions_, a map from token to last use guarded by mutex_. /session/start adds a token only
 * after a successful signing, and use_session prunes idle tokens, refreshes one or ends it.
 */
#include "engine.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <span>

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "signed_pdf.hpp"

namespace standin {
namespace {

using nlohmann::json;
using Refused = std::unexpected<Answer>;

// The fields are string_views onto literals, so the whole token table stays constexpr and is never
// copied at run time.
struct Certificate {
    std::string_view alias, cn, name, issuer, valid_to, valid_from, why_not;  // why_not "": it can sign
};

// The certificates of the simulated hardware token: two signers, then a
// login-only one with the first signer's name and an expired one, as real
// tokens hold them.
constexpr std::array certificates_on_token{
    Certificate{"standin-signer-1", "Stand-in Signer One", "Stand-in Signer One (test token)",
                "CN=Stand-in Test CA", "2031-12-31T23:59:59Z", "2021-01-01T00:00:00Z", ""},
    Certificate{"standin-signer-2", "Stand-in Signer Two", "Stand-in Signer Two (test token)",
                "CN=Stand-in Test CA", "2031-12-31T23:59:59Z", "2021-01-01T00:00:00Z", ""},
    Certificate{"standin-login-1", "Stand-in Signer One", "Stand-in Signer One (login)",
                "CN=Stand-in Test CA", "2031-12-31T23:59:59Z", "2021-01-01T00:00:00Z", "login only"},
    Certificate{"standin-expired-1", "Stand-in Expired Signer", "Stand-in Expired Signer (test token)",
                "CN=Stand-in Test CA", "2021-01-01T00:00:00Z", "2019-01-01T00:00:00Z", "expired 2021-01-01"},
};

// Each kind needs a test in has_kind and a phrase in kind_name; a kind missing from either switch
// falls through to false or "".
enum class Kind { text, boolean, int32, page, number, list, text_map };

// check_shape refuses any key not in a table, so a key the application may send must be listed
// here even when optional.
struct Field {
    std::string_view key;
    Kind kind;
    bool required;
};

// The description and its positions, described once; null is never a valid value.
constexpr Field meta_fields[] = {
    {"mode", Kind::text, true},
    {"image_base64", Kind::text, true},
    {"placement_mode", Kind::text, true},
    {"positions", Kind::list, true},
    {"document_name", Kind::text, true},
    {"show_verified_badge", Kind::boolean, true},
    {"appearance_style", Kind::text, true},
    {"reason", Kind::text, false},
    {"location", Kind::text, false},
    {"search_text", Kind::text, false},
    {"search_direction", Kind::text, false},
    {"search_gap", Kind::int32, false},
    {"search_width", Kind::int32, false},
    {"search_height", Kind::int32, false},
    {"custom_fields", Kind::text_map, false},
};

// cert_alias is optional in the shape; whether a position must carry it is decided per endpoint in
// check_description.
constexpr Field position_fields[] = {
    {"page", Kind::page, true},
    {"x_percent", Kind::number, true},
    {"y_percent", Kind::number, true},
    {"width", Kind::number, true},
    {"height", Kind::number, true},
    {"cert_alias", Kind::text, false},
};

// Keys refused on every endpoint other than /sign.
constexpr std::string_view search_keys[] = {"search_text", "search_direction", "search_gap", "search_width",
                                            "search_height"};

bool has_kind(const json& value, Kind kind) {
    switch (kind) {
    case Kind::text: return value.is_string();
    case Kind::boolean: return value.is_boolean();
    case Kind::int32:
        // Bounded to the int32 range: 2147483647 passes, 2147483648 is refused.
        return value.is_number_integer() && value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
               value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    case Kind::page:
        // Only unsigned integers pass, so -1 and 1.0 are refused; the upper bound keeps the later
        // get<std::uint32_t> from truncating.
        return value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
    // Integers and floats alike are accepted here.
    case Kind::number: return value.is_number();
    case Kind::list: return value.is_array();
    case Kind::text_map:
        // An empty object passes, since all_of over no items is true.
        return value.is_object() &&
               std::ranges::all_of(value.items(), [](const auto& item) { return item.value().is_string(); });
    }
    // Reached only for a value outside the enum's named cases.
    return false;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::text: return "a string";
    case Kind::boolean: return "true or false";
    case Kind::int32: return "a 32-bit integer";
    case Kind::page: return "a page number";
    case Kind::number: return "a number";
    case Kind::list: return "a list";
    case Kind::text_map: return "an object of strings";
    }
    return "";
}

// Keys present are checked first, then missing required keys. So {"mode": 1} is answered
// "meta.mode must be a string" before any missing key is reported.
std::expected<void, Answer> check_shape(const json& object, std::span<const Field> fields, const std::string& where) {
    if (!object.is_object()) return Refused(refusal(400, where + " must be a JSON object"));
    for (const auto& [key, value] : object.items()) {
        auto field = std::ranges::find(fields, std::string_view(key), &Field::key);
        if (field == fields.end()) return Refused(refusal(400, fmt::format("Unknown key in {}: {}", where, key)));
        if (!has_kind(value, field->kind))
            return Refused(refusal(400, fmt::format("{}.{} must be {}", where, key, kind_name(field->kind))));
    }
    for (const Field& field : fields) {
        if (field.required && !object.contains(field.key))
            return Refused(refusal(400, fmt::format("Missing key in {}: {}", where, field.key)));
    }
    return {};
}

// Names are checked before the count, so a missing part is named even when extra parts arrive.
// With two parts, both names present and pdf first, parts[1] is meta, which Engine::sign relies
// on.
std::expected<void, Answer> check_parts(const std::vector<Part>& parts) {
    auto has = [&](std::string_view name) { return std::ranges::any_of(parts, [&](const Part& p) { return p.name == name; }); };
    if (!has("pdf")) return Refused(refusal(400, "Missing part: pdf"));
    if (!has("meta")) return Refused(refusal(400, "Missing part: meta"));
    if (parts.size() != 2)
        return Refused(refusal(400, fmt::format("Expected exactly the parts pdf and meta, got {} parts", parts.size())));
    if (parts[0].name != "pdf") return Refused(refusal(400, "Parts out of order: pdf must come before meta"));
    return {};
}

// Needs a length that is a multiple of four, at most two trailing '=' and only letters, digits,
// '+' or '/' before them: "QQ==" passes, "Q===" fails on the padding count, and "QQ=A" fails
// because '=' sits inside the data.
bool is_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    const auto data_end = text.find_last_not_of('=') + 1;
    if (text.size() - data_end > 2) return false;
    return std::ranges::all_of(text.substr(0, data_end), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '/';
    });
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::ranges::find(allowed, value) != allowed.end();
}

// Null when no certificate has that alias; the match is exact and case-sensitive.
const Certificate* find_certificate(std::string_view alias) {
    auto it = std::ranges::find(certificates_on_token, alias, &Certificate::alias);
    return it == certificates_on_token.end() ? nullptr : &*it;
}

std::string hex(std::span<const unsigned char> bytes) {
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Gives 64 lowercase hex digits; Engine::sign looks this text up in refused_pdfs, so its keys must
// take the same form.
std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return hex(digest);
}

// The description's meaning, checked for the endpoint; gives the places to stamp.
std::expected<std::vector<Stamp>, Answer> check_description(Endpoint endpoint, const json& meta) {
    // The shape checks come first so the get<> calls below meet values of the expected type and
    // cannot throw.
    if (auto shape = check_shape(meta, meta_fields, "meta"); !shape) return Refused(shape.error());
    const json& positions = meta["positions"];
    // Each position is reported with its index, such as meta.positions[2].
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (auto shape = check_shape(positions[i], position_fields, fmt::format("meta.positions[{}]", i)); !shape)
            return Refused(shape.error());
    }

    const auto mode = meta["mode"].get<std::string>();
    if (!is_one_of(mode, {"image_only", "dsc", "image_dsc"}))
        return Refused(refusal(422, fmt::format("Unknown mode: {}", mode)));
    const auto placement = meta["placement_mode"].get<std::string>();
    if (!is_one_of(placement, {"custom", "text"}))
        return Refused(refusal(422, fmt::format("Unknown placement_mode: {}", placement)));
    // Every endpoint except /sign accepts only custom placement and none of the search keys.
    if (endpoint != Endpoint::sign) {
        if (placement != "custom") return Refused(refusal(422, "Text placement is only accepted on /sign"));
        for (auto key : search_keys) {
            if (meta.contains(key)) return Refused(refusal(422, fmt::format("{} is only accepted on /sign", key)));
        }
    }
    // value() supplies "" when search_text is absent, so a missing key and an empty one are
    // refused alike.
    if (placement == "text" && meta.value("search_text", "").empty())
        return Refused(refusal(422, "Text placement needs a search_text"));
    if (!is_base64(meta["image_base64"].get<std::string>()))
        return Refused(refusal(422, "image_base64 is not valid base64"));

    // /sign and the sessions sign with one certificate: the positions that name one name the same;
    // on /sign and /session/start either every position names it or none does.
    // A stamp alone on /sign has no signer: what its positions name is not looked at.
    const bool one_signer = endpoint != Endpoint::sign_multi;
    const bool all_or_none = endpoint == Endpoint::sign || endpoint == Endpoint::session_start;
    const bool stamp_only = endpoint == Endpoint::sign && mode == "image_only";
    std::string first_alias;
    std::size_t named = 0;
    std::vector<Stamp> stamps;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const json& position = positions[i];
        // Empty when the position names no certificate; this also selects the stamp's label below.
        const auto alias = position.value("cert_alias", "");
        // /sign/multi needs a name on every position; elsewhere a name is checked only when
        // present, and a stamp alone on /sign skips the check entirely.
        if (endpoint == Endpoint::sign_multi || (!stamp_only && position.contains("cert_alias"))) {
            // An empty name is no name: never the default certificate.
            if (!position.contains("cert_alias") || alias.empty())
                return Refused(refusal(422, fmt::format("meta.positions[{}] has no cert_alias", i)));
            const Certificate* cert = find_certificate(alias);
            if (!cert) return Refused(refusal(422, fmt::format("Unknown certificate alias: {}", alias)));
            if (!cert->why_not.empty())
                return Refused(refusal(422, fmt::format("The certificate \"{}\" (alias \"{}\") cannot sign: {}", cert->cn,
                                                        cert->alias, cert->why_not)));
            // The first named alias becomes the one every later name must match when there is one
            // signer.
            if (named == 0) first_alias = alias;
            if (one_signer && alias != first_alias)
                return Refused(refusal(422, fmt::format("meta.positions[{}] names another certificate than {}", i,
                                                        first_alias)));
            ++named;
        }
        // The stamp's last field is the alias, or the mode when no alias is given or only a stamp
        // is made: image_only on /sign with alias "standin-signer-1" still carries "image_only".
        stamps.push_back({position["page"].get<std::uint32_t>(), position["x_percent"].get<double>(),
                          position["y_percent"].get<double>(), position["width"].get<double>(),
                          position["height"].get<double>(), alias.empty() || stamp_only ? mode : alias});
    }
    // Three positions with two named are refused on /sign and /session/start; /session/sign only
    // needs the named ones to agree.
    if (all_or_none && named != 0 && named != positions.size())
        return Refused(refusal(422, "Every position names the same certificate, or none does"));
    return stamps;
}

// 16 random bytes become a 32-character hex token.
std::string new_session_token() {
    std::array<unsigned char, 16> bytes{};
    RAND_bytes(bytes.data(), bytes.size());
    return hex(bytes);
}

}  // namespace

// A body of "a\r\nb" becomes "a  b", each line break replaced by one space.
Answer refusal(int status, std::string text) {
    // One line: the application shows the body inside its own message.
    std::ranges::replace_if(text, [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return Answer{status, std::move(text)};
}

std::string_view endpoint_path(Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::sign: return "/sign";
    case Endpoint::sign_multi: return "/sign/multi";
    case Endpoint::session_start: return "/session/start";
    case Endpoint::session_sign: return "/session/sign";
    }
    return "";
}

Answer Engine::sign(Endpoint endpoint, const std::vector<Part>& parts, const std::optional<std::string>& token,
                    std::chrono::duration<double> session_idle, nlohmann::ordered_json& log,
                    const std::map<std::string, std::string, std::less<>>& refused_pdfs) {
    // The log is filled before any check, so refused requests are recorded too; only the first
    // meta and pdf parts are kept.
    log["parts"] = nlohmann::ordered_json::array();
    for (const Part& part : parts) {
        log["parts"].push_back({{"name", part.name},
                                {"filename", part.filename},
                                {"content_type", part.content_type},
                                {"size", part.content.size()}});
        if (part.name == "meta" && !log.contains("meta")) log["meta"] = part.content;
        if (part.name == "pdf" && !log.contains("pdf_sha256")) log["pdf_sha256"] = sha256_hex(part.content);
    }

    // The token is checked before the parts, so an expired session is refused even when the body
    // is also malformed.
    if (endpoint == Endpoint::session_sign) {
        if (auto live = use_session(token, session_idle, false); !live) return live.error();
    }
    if (auto form = check_parts(parts); !form) return form.error();

    // Parsing without exceptions gives a discarded value on bad JSON, turned into a 400.
    const json meta = json::parse(parts[1].content, nullptr, false);
    if (meta.is_discarded()) return refusal(400, "meta is not valid JSON");
    auto stamps = check_description(endpoint, meta);
    if (!stamps) return stamps.error();
    // The lookup runs only after the description is valid, so a listed PDF is refused with its
    // stored text only for an otherwise acceptable request.
    if (auto it = refused_pdfs.find(log.value("pdf_sha256", "")); it != refused_pdfs.end())
        return refusal(422, it->second);

    auto signed_pdf = make_signed_pdf(parts[0].content, *stamps, meta["document_name"].get<std::string>(),
                                      meta["mode"].get<std::string>());
    // Errors from building the signed PDF become 422 with the builder's text.
    if (!signed_pdf) return refusal(422, signed_pdf.error());

    Answer answer{200, std::move(*signed_pdf), "application/pdf"};
    // A token is created only after signing succeeded, so a refused start leaves no session
    // behind.
    if (endpoint == Endpoint::session_start) {
        const std::string new_token = new_session_token();
        {
            std::lock_guard lock(mutex_);
            // The time stored here is the last use that use_session measures idleness from.
            sessions_[new_token] = Clock::now();
        }
        answer.token_header = {new_token};
        log["session_token"] = new_token;
    }
    return answer;
}

Answer Engine::end_session(const std::optional<std::string>& token, std::chrono::duration<double> session_idle) {
    // Ending goes through use_session with end set, which erases the token after the same expiry
    // check.
    if (auto live = use_session(token, session_idle, true); !live) return live.error();
    return Answer{200, "Session ended"};
}

// All four certificates are listed, the unusable ones included, with can_sign derived from an
// empty why_not.
Answer Engine::certificates() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Certificate& cert : certificates_on_token) {
        list.push_back({{"alias", cert.alias},
                        {"cn", cert.cn},
                        {"name", cert.name},
                        {"issuer", cert.issuer},
                        {"valid_to", cert.valid_to},
                        {"valid_from", cert.valid_from},
                        {"can_sign", cert.why_not.empty()},
                        {"why_not", cert.why_not}});
    }
    return Answer{200, nlohmann::ordered_json{{"certificates", list}}.dump(), "application/json"};
}

std::expected<void, Answer> Engine::use_session(const std::optional<std::string>& token,
                                                std::chrono::duration<double> idle, bool end) {
    // A missing token is a 400; a token present but unknown or expired is a 422.
    if (!token) return Refused(refusal(400, "Missing query parameter: token"));
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Every call drops all sessions idle longer than the limit, not just the one asked for: with a
    // 60 s limit, a token last used 61 s ago is erased and refused.
    std::erase_if(sessions_, [&](const auto& session) { return now - session.second > idle; });
    auto session = sessions_.find(*token);
    if (session == sessions_.end()) return Refused(refusal(422, "Unknown or expired session token"));
    if (end) {
        sessions_.erase(session);
    } else {
        // Refreshing the time lets a busy session run beyond the idle limit.
        session->second = now;
    }
    return {};
}

}  // namespace standin
