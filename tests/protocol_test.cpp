#include "protocol/protocol.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

TEST(LengthField, ReadsAsTheCLibraryReadsDecimalText) {
    constexpr int refused = -1; // a negative length, which nothing could fill
    struct {
        const char *field;
        int length;
    } cases[] = {
        {"05", 5},
        {" 5", 5},
        {"5 ", 5},
        {"5", 5},
        {"99", 99},
        {"00", 0},
        {"", 0},
        {"ab", 0},
        {"5a", 5},
        {"a5", 0},
        {"+5", 5},
        {"-5", refused},
        {" -9", refused},
        {"-0", 0},
        {"+-", 0},
        {"--", 0},
        {"\t7", 7},
        {"\n7", 7},
        {"\v7", 7},
        {"\f7", 7},
        {"\r7", 7},
        {"\r\n", 0},
        {"\x01"
         "5",
         0},
        {"\xff"
         "5",
         0},
        {"-", 0},
    };
    for (const auto &c : cases) {
        protocol::field_length got = protocol::parse_length_field(c.field);
        if (c.length == refused) {
            EXPECT_EQ(got.error(), protocol::length_refused::negative)
                << "field \"" << c.field << "\"";
        } else {
            ASSERT_TRUE(got) << "field \"" << c.field << "\"";
            EXPECT_EQ(*got, static_cast<size_t>(c.length)) << "field \"" << c.field << "\"";
        }
    }
}

// Every other part speaks the protocol from this module, so these bytes are
// pinned here, once.
TEST(Protocol, PromptsAndAnswersAreTheseBytes) {
    EXPECT_EQ(protocol::name_prompt, std::string_view("Enter filename up to 1024 bytes\r\n\0", 34));
    EXPECT_EQ(protocol::symbol_prompt, std::string_view("Enter symbol for counting\r\n\0", 28));
    EXPECT_EQ(protocol::make_field("a.txt").view(), "05a.txt");
    EXPECT_EQ(protocol::make_field("").view(), "00");
    EXPECT_EQ(protocol::make_answer(18446744073709551615u).view(), "Answer:18446744073709551615\n");
    EXPECT_EQ(protocol::make_refusal(protocol::refusal::cannot_open, "x").view(),
              "(Server)Can't open x!\n");
    EXPECT_EQ(protocol::make_refusal(protocol::refusal::cannot_read, std::string(99, 'n')).view(),
              "(Server)Can't read " + std::string(99, 'n') + "!\n");
}
