// Argument reading through the dispatcher's rules, on raw JSON.
#include "root/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace sealdesk;
using json = json_io::json;

namespace {

// Handlers with every argument kind; each answers what it read.
std::string takes_i32(int32_t v) { return std::to_string(v); }
std::string takes_i64(int64_t v) { return std::to_string(v); }
std::string takes_bool(bool v) { return v ? "t" : "f"; }
// Absent and null both read as an empty optional and give "None", while an empty string is present
// and gives "Some()", so the cases can tell the three apart.
std::string takes_opt(std::optional<std::string> v) { return v ? "Some(" + *v + ")" : "None"; }
std::string takes_list(std::vector<std::string> v) { return std::to_string(v.size()); }
// Joins the number and the flag, so "2f" shows both arguments were read and given in key order.
std::string takes_two(int32_t a, bool b) { return std::to_string(a) + (b ? "t" : "f"); }

// Parses the argument text into Args and runs the command under its own name, so error texts name
// the command as a real call would.
Outcome run(const Command& c, std::string_view args_json) {
    Args args = json::parse(args_json);
    return c.run(c.name, args);
}

// One table row: a label printed on failure, the command, the raw argument text and the expected
// Outcome. A success is the handler's answer as JSON string text, so "-1" is expected as "\"-1\"".
struct Case {
    const char* label;
    Command cmd;
    const char* args;
    Outcome expected;
};

}  // namespace

TEST(Arguments, KindsAcceptAndRejectWithTheWrappedTexts) {
    using enum Runs;
    // Each command lists its JSON keys in handler parameter order; cmd_two reads documentId into
    // the int32_t and deleteFile into the bool.
    auto i32 = command("cmd_i32", in_place, {"userId"}, &takes_i32);
    auto i64 = command("cmd_i64", in_place, {"id"}, &takes_i64);
    auto b = command("cmd_bool", in_place, {"deleteFile"}, &takes_bool);
    auto opt = command("cmd_opt", in_place, {"search"}, &takes_opt);
    auto list = command("cmd_list", in_place, {"filePaths"}, &takes_list);
    auto two = command("cmd_two", in_place, {"documentId", "deleteFile"}, &takes_two);
    // Builds the expected rejection by wrapping the reader's message with key and command: userId,
    // cmd_i32 and "invalid type: null, expected i32" give "invalid args `userId` for command
    // `cmd_i32`: invalid type: null, expected i32".
    auto bad = [](const char* key, const char* cmd, std::string why) -> Outcome {
        return std::unexpected(std::string("invalid args `") + key + "` for command `" + cmd + "`: " + why);
    };
    // Integers must be written as integers: 7.0 and 1e3 are refused as floats, and 1e3 is reported
    // as `1000.0`. Ranges are exact: -2147483648 passes, while -2147483649 fails. A non-object
    // such as [5] reads as a missing key. With a repeated key the last one wins, so documentId is
    // 2.
    const Case cases[] = {
        {"i32 accepts -1", i32, R"({"userId":-1})", "\"-1\""},
        {"i32 accepts 0", i32, R"({"userId":0})", "\"0\""},
        {"i32 min", i32, R"({"userId":-2147483648})", "\"-2147483648\""},
        {"i32 text", i32, R"({"userId":"7"})", bad("userId", "cmd_i32", "invalid type: string \"7\", expected i32")},
        {"i32 7.0", i32, R"({"userId":7.0})", bad("userId", "cmd_i32", "invalid type: floating point `7.0`, expected i32")},
        {"i32 exponent", i32, R"({"userId":1e3})", bad("userId", "cmd_i32", "invalid type: floating point `1000.0`, expected i32")},
        {"i32 null", i32, R"({"userId":null})", bad("userId", "cmd_i32", "invalid type: null, expected i32")},
        {"i32 too big", i32, R"({"userId":3000000000})", bad("userId", "cmd_i32", "invalid value: integer `3000000000`, expected i32")},
        {"i32 too small", i32, R"({"userId":-2147483649})", bad("userId", "cmd_i32", "invalid value: integer `-2147483649`, expected i32")},
        {"i32 missing", i32, R"({"user_id":5})", bad("userId", "cmd_i32", "command cmd_i32 missing required key userId")},
        {"i32 not an object", i32, R"([5])", bad("userId", "cmd_i32", "command cmd_i32 missing required key userId")},
        {"i64 wide", i64, R"({"id":3000000000})", "\"3000000000\""},
        {"i64 too big", i64, R"({"id":9223372036854775808})", bad("id", "cmd_i64", "invalid value: integer `9223372036854775808`, expected i64")},
        {"bool 1", b, R"({"deleteFile":1})", bad("deleteFile", "cmd_bool", "invalid type: integer `1`, expected a boolean")},
        {"bool text", b, R"({"deleteFile":"true"})", bad("deleteFile", "cmd_bool", "invalid type: string \"true\", expected a boolean")},
        {"bool true", b, R"({"deleteFile":true})", "\"t\""},
        {"optional absent", opt, R"({})", "\"None\""},
        {"optional null", opt, R"({"search":null})", "\"None\""},
        {"optional empty", opt, R"({"search":""})", "\"Some()\""},
        {"optional number", opt, R"({"search":5})", bad("search", "cmd_opt", "invalid type: integer `5`, expected a string")},
        {"list empty", list, R"({"filePaths":[]})", "\"0\""},
        {"list mixed", list, R"({"filePaths":["a",1]})", bad("filePaths", "cmd_list", "invalid type: integer `1`, expected a string")},
        {"list null", list, R"({"filePaths":null})", bad("filePaths", "cmd_list", "invalid type: null, expected a sequence")},
        {"first bad key reported", two, R"({})", bad("documentId", "cmd_two", "command cmd_two missing required key documentId")},
        {"repeated key: last wins", two, R"({"documentId":1,"deleteFile":false,"documentId":2})", "\"2f\""},
    };
    // The label is streamed so that a failing row can be named.
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.cmd, c.args), c.expected) << c.label;
    }
}

// Raw bytes hold no keys, so the first listed key, documentId, fails and deleteFile is never
// reached.
TEST(Arguments, BytesPayloadRejectsAtTheFirstArgument) {
    auto c = command("cmd_two", Runs::in_place, {"documentId", "deleteFile"}, &takes_two);
    Args args = BytesPayload{{1, 2, 3}};
    auto out = c.run(c.name, args);
    EXPECT_EQ(out, Outcome(std::unexpected(
                       "invalid args `documentId` for command `cmd_two`: command cmd_two expected a value for key "
                       "documentId but the IPC call used a bytes payload")));
}

// Case, surrounding spaces and a prefix all miss. Each reply is checked right after dispatch
// returns, so for these calls it is answered before dispatch returns.
TEST(Dispatch, NamesMatchExactly) {
    for (std::string name : {"Greet", "greet ", " greet", "gree"}) {
        std::optional<std::pair<bool, std::string>> got;
        dispatch({name, json::object(), Reply([&](bool ok, std::string t) { got.emplace(ok, t); })});
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->first);
        EXPECT_EQ(got->second, "Command " + name + " not found");
    }
    std::optional<std::pair<bool, std::string>> got;
    dispatch({"greet", json{{"name", "Ann"}}, Reply([&](bool ok, std::string t) { got.emplace(ok, t); })});
    ASSERT_TRUE(got && got->first);
    EXPECT_NE(got->second.find("Ann"), std::string::npos);
}

// A duplicate name makes insert return false, and the failing name is printed.
TEST(Dispatch, EveryTableEntryHasUniqueNameAndItsKeys) {
    std::set<std::string_view> names;
    for (const auto& c : command_table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
}

// The slow task starts first, so the recorded order shows that answers follow finishing time, not
// start time.
TEST(Dispatch, TasksAnswerTheirOwnCallsInFinishingOrder) {
    std::mutex m;
    std::vector<std::string> order;
    auto start = [&](std::string id, int delay_ms) {
        // The Reply is shared so the task lambda can hold it past start's return. The lock guards
        // order against answers that may come on other threads.
        auto reply = std::make_shared<Reply>([&, id](bool, std::string text) {
            std::lock_guard lk(m);
            order.push_back(id + "=" + text);
        });
        spawn_async_command([reply, id, delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            reply->resolve("\"" + id + "\"");
        });
    };
    start("first", 300);
    start("second", 10);
    // After both tasks are waited for, order is complete: the 10 ms task is recorded before the
    // 300 ms one.
    wait_for_tasks();
    EXPECT_EQ(order, (std::vector<std::string>{"second=\"second\"", "first=\"first\""}));
}

// A Reply destroyed without an answer calls its callback with ok false, so the caller is not left
// waiting.
TEST(Dispatch, AnUnansweredReplyRejectsInsteadOfHanging) {
    std::optional<bool> ok;
    { Reply r([&](bool o, std::string) { ok = o; }); }
    EXPECT_EQ(ok, false);
}
