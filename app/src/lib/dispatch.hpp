#pragma once
// Command dispatch: a call of a page is a command name, its arguments and a
// one-shot reply handle. The dispatcher looks the name up in the command
// table, reads the arguments by their kinds and runs the command in place or
// as a task. Nothing here needs GTK: the shell and sealdesk-cmd both drive it.
#include "lib/json_record.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace sealdesk {

// A call whose body came as raw bytes instead of a JSON object.
struct BytesPayload {
    std::vector<std::uint8_t> data;
};
using Args = std::variant<json_io::json, BytesPayload>;

// Answers one call exactly once: resolve with JSON text, or reject with a
// plain text. Dropping an unanswered reply rejects the call, so a page never
// waits forever.
class Reply {
public:
    using Sink = std::function<void(bool ok, std::string text)>;
    Reply() = default;
    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    Reply(Reply&& o) noexcept : sink_(std::exchange(o.sink_, nullptr)) {}
    Reply& operator=(Reply&& o) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(std::string json_text) { answer(true, std::move(json_text)); }
    void reject(std::string text) { answer(false, std::move(text)); }

private:
    void answer(bool ok, std::string text);
    Sink sink_;
};

struct Invocation {
    std::string name;
    Args args;
    Reply reply;
};

enum class Runs { in_place, task };

// A command's reply as JSON text, or the text its call is rejected with.
using Outcome = std::expected<std::string, std::string>;

struct Command {
    std::string_view name;
    Runs runs;
    std::vector<std::string_view> keys;  // argument keys, in reading order
    std::function<Outcome(std::string_view name, Args& args)> run;
};

// Returns false, leaving `inv` untouched, when the name is not in `table`.
// The table itself belongs to the composition root (root/commands.hpp).
bool invoke_handler(const std::vector<Command>& table, Invocation& inv);
// invoke_handler, rejecting unknown names with "Command {} not found".
void dispatch(const std::vector<Command>& table, Invocation inv);

// Starts a task on its own thread; nothing waits for it.
void spawn_async_command(std::function<void()> task);
// Blocks until every task started so far has finished (tools and tests).
void wait_for_tasks();

// ---- argument reading -------------------------------------------------------

// Reads the argument `key` of command `cmd` as T, by the argument kinds:
// std::string, int32_t, int64_t, bool, std::optional<std::string> (the only
// one that may be absent), std::vector<std::string>, or a record.
template <class T>
std::expected<T, std::string> read_arg(std::string_view cmd, std::string_view key, Args& args);

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view why);

// The arguments belong to the call and are read once, so values are moved out.
template <class T>
std::expected<T, std::string> read_arg(std::string_view cmd, std::string_view key, Args& args) {
    if (std::holds_alternative<BytesPayload>(args)) {
        return std::unexpected(invalid_args(
            key, cmd,
            "command " + std::string(cmd) + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload"));
    }
    auto& obj = std::get<json_io::json>(args);
    auto it = obj.is_object() ? obj.find(std::string(key)) : obj.end();
    if (!obj.is_object() || it == obj.end()) {
        if constexpr (json_io::is_optional<T>::value) return T{};
        return std::unexpected(invalid_args(
            key, cmd, "command " + std::string(cmd) + " missing required key " + std::string(key)));
    }
    auto r = json_io::read<T>(*it);
    if (!r) return std::unexpected(invalid_args(key, cmd, r.error()));
    return r;
}

// ---- writing a command's result ----------------------------------------------

template <class T> struct is_expected : std::false_type {};
template <class T, class E> struct is_expected<std::expected<T, E>> : std::true_type {};

// A reply record, a bare int32/bool/text, nullptr for null; a std::expected
// whose error rejects the call.
template <class R>
Outcome write_result(const R& r) {
    if constexpr (is_expected<R>::value) {
        if (!r) return std::unexpected(r.error());
        return write_result(*r);
    } else if constexpr (std::is_same_v<R, std::nullptr_t>) {
        return std::string("null");
    } else {
        return json_io::write(r);
    }
}

// Builds a table entry from a handler function; its parameter types are the
// argument kinds, read in the order of `keys`.
template <class R, class... A>
Command command(std::string_view name, Runs runs, std::vector<std::string_view> keys, R (*fn)(A...)) {
    if (keys.size() != sizeof...(A)) std::terminate();  // a table typo; caught by the table test
    return Command{name, runs, keys, [fn, keys](std::string_view cmd, Args& args) -> Outcome {
        return [&]<size_t... I>(std::index_sequence<I...>) -> Outcome {
            std::tuple<std::optional<std::remove_cvref_t<A>>...> vals;
            std::string error;
            // Read in order; the first failure stops the reading.
            bool ok = ([&] {
                auto r = read_arg<std::remove_cvref_t<A>>(cmd, keys[I], args);
                if (!r) { error = std::move(r.error()); return false; }
                std::get<I>(vals).emplace(std::move(*r));
                return true;
            }() && ...);
            if (!ok) return std::unexpected(error);
            return write_result(fn(std::move(*std::get<I>(vals))...));
        }(std::index_sequence_for<A...>{});
    }};
}

}  // namespace sealdesk
