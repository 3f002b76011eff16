// The call parser against the JSON library's own parser: the same texts are
// accepted and give the same tree, kinds of numbers and order of members
// included.
#include "lib/json_parse.hpp"
#include "lib/same_json.hpp"

#include <gtest/gtest.h>

#include <string>

using json = nlohmann::ordered_json;
using sealdesk::json_io::parse;

namespace {

void expect_as_library(const std::string& text) {
    SCOPED_TRACE(text);
    const json want = json::parse(text, nullptr, false);
    for (bool take : {false, true}) {
        std::string copy = text;
        auto got = take ? parse(std::move(copy)) : parse(std::string_view(text));
        if (want.is_discarded()) {
            EXPECT_FALSE(got.has_value()) << got->dump();
        } else {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_TRUE(testsupport::same_json(*got, want)) << got->dump() << " vs " << want.dump();
        }
    }
}

}  // namespace

TEST(JsonParse, AcceptsAndRejectsAsTheLibraryDoes) {
    const char* texts[] = {
        // values and kinds of numbers
        "0", "-0", "-0.0", "7", "-7", "7.0", "1e3", "1E+3", "2.5e-3", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1e400", "-1e400", "4.9e-324",
        "1e-400", "123456789012345678901234567890", "0.1", "3.4028235677973366e+38",
        "true", "false", "null", "\"\"", "[]", "{}", " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
        "\xEF\xBB\xBF{\"bom\":1}",
        // strings: escapes, surrogates, UTF-8
        R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0041\u00e9\u20AC\ud83d\ude00")", R"("\u0000")",
        "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"",
        // objects: key order, repeated keys
        R"({"b":1,"a":2,"c":{"z":[],"y":{}}})", R"({"a":1,"a":"two"})", R"({"a":{"x":1},"a":[true]})",
        // refused
        "", " ", "01", "-", "+1", ".5", "1.", "1e", "1e+", "0x10", "NaN", "Infinity", "tru", "nul", "[1,]",
        "{\"a\":1,}", "{a:1}", "{\"a\" 1}", "[1 2]", "[", "{", "\"abc", "\"a\\x\"", "\"\\u12\"", "\"\\uZZZZ\"",
        R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", "\"a\tb\"", "\"a\nb\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\x80\"", "1 2", "{} x", "\xEF\xBB{}", "'a'",
        "// c\n1", "[1]]",
    };
    for (const char* t : texts) expect_as_library(t);
    expect_as_library(std::string("\"a\0b\"", 5));
    // A NUL ends the text, as for a C string; anywhere else it is refused.
    expect_as_library(std::string("0\0\0\xBB", 4));
    expect_as_library(std::string("{\"a\":1} \0}", 10));
    expect_as_library(std::string("[1,\0]", 5));
    expect_as_library(std::string("\0", 1));
    expect_as_library(std::string("\"a\\u0000b\"", 10));
}

TEST(JsonParse, LargeStringsTakeOverTheBufferIntact) {
    // Long enough to be taken over; with escapes the value is shorter than its text.
    std::string plain(300000, 'A');
    for (size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<char>('a' + i % 26);
    std::string escaped;
    for (int i = 0; i < 20000; ++i) escaped += "x\\n\\u00e9\\ud83d\\ude00\\\"\xC3\xA9/";
    const std::string texts[] = {
        "{\"id\":1,\"cmd\":\"x\",\"args\":{\"payload\":{\"pdf_base64\":\"" + plain + "\",\"mode\":\"dsc\"}}}",
        "[\"" + plain + "\",\"" + plain.substr(0, 100000) + "\",\"" + escaped + "\"]",
        "{\"a\":\"" + escaped + "\",\"b\":[\"" + plain + "\"],\"a\":\"" + plain + "x\"}",
        "  \"" + escaped + "\"  ",
    };
    for (const auto& t : texts) expect_as_library(t);
}

TEST(JsonParse, DeepNestingIsRefusedNotOverflowed) {
    for (const char* open : {"[", "{\"a\":"}) {
        const char* close = open[0] == '[' ? "]" : "}";
        auto nested = [&](size_t depth) {
            std::string s;
            for (size_t i = 0; i < depth; ++i) s += open;
            s += "1";
            for (size_t i = 0; i < depth; ++i) s += close;
            return s;
        };
        EXPECT_TRUE(parse(nested(sealdesk::json_io::kMaxDepth)).has_value());
        auto deep = parse(nested(sealdesk::json_io::kMaxDepth + 1));
        ASSERT_FALSE(deep.has_value());
        EXPECT_NE(deep.error().find("nesting too deep"), std::string::npos) << deep.error();
        EXPECT_FALSE(parse(nested(1000000)).has_value());
        // Unclosed, as a hostile sender might leave it.
        EXPECT_FALSE(parse(std::string(1000000, open[0])).has_value());
    }
}
