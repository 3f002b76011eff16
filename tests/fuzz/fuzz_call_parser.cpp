// The call parser against the JSON library's own parser on any text: both
// refuse it, or both accept it with the same tree (kinds of numbers and order
// of members included). Only nesting deeper than the parser's limit may be
// refused by ours alone. Each text goes through both entry points (copied,
// and taking over the caller's buffer).
#include "lib/json_parse.hpp"
#include "lib/same_json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto want = nlohmann::ordered_json::parse(text, nullptr, false);
    for (bool take : {false, true}) {
        std::string copy(text);
        auto got = take ? sealdesk::json_io::parse(std::move(copy)) : sealdesk::json_io::parse(text);
        if (want.is_discarded()) {
            if (got) std::abort();
        } else if (!got) {
            if (!got.error().starts_with("nesting too deep")) std::abort();
        } else if (!testsupport::same_json(*got, want)) {
            std::abort();
        }
    }
    return 0;
}
