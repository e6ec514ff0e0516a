#include "client/conversation.h"

#include <gtest/gtest.h>
#include <string>

using namespace client;

namespace {

// What a terminal is given of a server's refusal: text, and UTF-8
// characters for names in other scripts, pass; whatever a terminal could
// take for a command is spelled out.
TEST(ClientRefusalText, ControlBytesAreSpelledOutAndCharactersPass) {
    struct row {
        std::string sent;
        std::string shown;
    };
    const row rows[] = {
        {"(Server)Can't open C:\\a \"b\".txt!\n", "(Server)Can't open C:\\a \"b\".txt!\n"},
        {"a\tb\x7f\n", "a\\tb\\x7F\n"},
        {"no line end", "no line end"},
        {"\n\n", "\\n\n"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"},
        // C1 controls: a lone byte (CSI to some terminals) and as UTF-8.
        {"\x9b"
         "2J\n",
         "\\x9B2J\n"},
        {"\xc2\x9b"
         "2J\xc2\xa0\n",
         "\\xC2\\x9B2J\xc2\xa0\n"},
        // Not UTF-8: cut short, overlong, a stray continuation byte.
        {"\xe2\x82\n", "\\xE2\\x82\n"},
        {"\xc0\xaf\n", "\\xC0\\xAF\n"},
        {"\xe0\x82\x9b\n", "\\xE0\\x82\\x9B\n"},
        {"\xa9\n", "\\xA9\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.shown);
        EXPECT_EQ(terminal_safe(r.sent), r.shown);
    }
}

} // namespace
