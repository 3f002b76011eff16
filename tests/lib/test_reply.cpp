// The reply writer: declaration order, nulls present, compact, escaped,
// invalid UTF-8 replaced rather than thrown on.
#include "lib/dispatch.hpp"
#include "lib/json_record.hpp"

#include <gtest/gtest.h>

using namespace sealdesk;
using namespace sealdesk::json_io;

namespace {
// A one-field record, nested as a list inside Resp to show how a vector of records is written.
struct Inner {
    int32_t id{};
    static constexpr std::string_view record_name = "Inner";
    static constexpr auto fields() { return std::tuple{field("id", &Inner::id)}; }
};
// Optional members with no value are written as null rather than left out, and the vector is
// written as a JSON array.
struct Resp {
    bool success{};
    std::string message;
    std::optional<std::string> path;
    std::optional<int64_t> zid;
    std::vector<Inner> items;
    static constexpr std::string_view record_name = "Resp";
    static constexpr auto fields() {
        return std::tuple{field("success", &Resp::success), field("message", &Resp::message), field("path", &Resp::path),
                          field("zid", &Resp::zid), field("items", &Resp::items)};
    }
};
}  // namespace

// Keys come out in the order fields() lists them, with no spaces between tokens.
TEST(Reply, WriterOutput) {
    EXPECT_EQ(write(Resp{true, "ok", std::nullopt, std::nullopt, {}}),
              R"({"success":true,"message":"ok","path":null,"zid":null,"items":[]})");
    EXPECT_EQ(write(Resp{false, "a \"q\" \\ \n Ärger", "/x", -5, {{1}, {2}}}),
              R"({"success":false,"message":"a \"q\" \\ \n Ärger","path":"/x","zid":-5,"items":[{"id":1},{"id":2}]})");
    // A byte that is not valid UTF-8 comes out as the three bytes EF BF BD, the replacement
    // character U+FFFD, and the write still succeeds.
    EXPECT_EQ(write(Resp{false, std::string("bad \xff byte"), std::nullopt, std::nullopt, {}}),
              "{\"success\":false,\"message\":\"bad \xEF\xBF\xBD byte\",\"path\":null,\"zid\":null,\"items\":[]}");
}

// write_result turns a plain value into an Outcome holding its JSON text; an expected that holds
// an error passes the error text on unchanged.
TEST(Reply, BareValues) {
    EXPECT_EQ(write_result(int32_t{0}), Outcome("0"));
    EXPECT_EQ(write_result(int32_t{-3}), Outcome("-3"));
    EXPECT_EQ(write_result(true), Outcome("true"));
    EXPECT_EQ(write_result(nullptr), Outcome("null"));
    EXPECT_EQ(write_result(std::expected<std::nullptr_t, std::string>(std::unexpected("Failed to open file: x"))),
              Outcome(std::unexpected("Failed to open file: x")));
}

// Besides control characters, quotes and slashes, the texts hold bytes that are not valid UTF-8,
// including one sequence cut off at the end.
TEST(Reply, EscapesMatchTheGeneralWriter) {
    // The direct writer must agree with nlohmann's on every escape.
    const std::string texts[] = {std::string("ctl \x01\x1f\x7f \b\f\n\r\t"), "\"\\/", "é😀", std::string("\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80"),
                                 std::string("cut \xe2\x82")};
    for (const auto& t : texts) {
        // Since mine starts empty, the comparison sees only what append_string adds.
        std::string mine;
        append_string(mine, t);
        EXPECT_EQ(mine, dump(json(t))) << t;
    }
}
