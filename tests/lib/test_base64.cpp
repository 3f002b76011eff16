// The encoder against coreutils' base64 on every padding case.
#include "lib/base64.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

// Lengths 0 to 5 give each remainder of three and so every padding case; the last input adds NUL
// and high-bit bytes.
TEST(Base64, AgreesWithCoreutils) {
    for (std::string input : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("foob"), std::string("\xff\x00\xfe\x01\x80", 5)}) {
        // The input goes through a file so NUL bytes reach the tool; -w0 turns off its line
        // wrapping.
        std::ofstream("/tmp/sealdesk-b64-in", std::ios::binary) << input;
        std::string want;
        FILE* p = popen("base64 -w0 /tmp/sealdesk-b64-in", "r");
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) want.append(buf, n);
        pclose(p);
        // The size names the failing input, which may not be printable.
        EXPECT_EQ(sealdesk::base64_encode(input), want) << input.size();
    }
}
