// Every command a page can call: name, how it runs, its argument keys in
// reading order and its handler. The handler's parameter types are the
// argument kinds; its return type is the reply.
#include "lib/dispatch.hpp"

#include <fmt/format.h>

namespace sealdesk {
namespace {

// Left over from the first skeleton; no page calls it.
std::string greet(std::string name) { return fmt::format("Hello, {}! Greetings from the signing desk.", name); }

}  // namespace

const std::vector<Command>& command_table() {
    using enum Runs;
    static const std::vector<Command> table = {
        command("greet", in_place, {"name"}, &greet),
    };
    return table;
}

}  // namespace sealdesk
