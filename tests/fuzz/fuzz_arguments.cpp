// The argument reader: any JSON text as the arguments of commands of every
// argument kind, through the dispatcher. Each call must be answered exactly
// once (resolved or rejected), and nothing may crash or throw.
#include "lib/dispatch.hpp"
#include "sign/records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace sealdesk;

int32_t takes_i32(int32_t v) { return v; }
bool takes_mixed(int64_t, bool b, std::optional<std::string>) { return b; }
int32_t takes_list(std::vector<std::string> v) { return static_cast<int32_t>(v.size()); }
std::string takes_texts(std::string a, std::string b) { return a + b; }
sign::SignResponse takes_record(sign::SignRequest r) {
    sign::SignResponse out;
    out.message = r.mode;
    return out;
}

const std::vector<Command>& table() {
    using enum Runs;
    static const std::vector<Command> t = {
        command("i32", in_place, {"userId"}, &takes_i32),
        command("mixed", in_place, {"documentId", "deleteFile", "search"}, &takes_mixed),
        command("list", in_place, {"filePaths"}, &takes_list),
        command("texts", in_place, {"sourcePath", "suggestedName"}, &takes_texts),
        command("record", in_place, {"payload"}, &takes_record),
    };
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = json_io::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    for (const char* name : {"i32", "mixed", "list", "texts", "record", "unknown"}) {
        int answers = 0;
        dispatch(table(), Invocation{name, Args(value), Reply([&](bool, std::string) { ++answers; })});
        if (answers != 1) std::abort();
    }
    return 0;
}
