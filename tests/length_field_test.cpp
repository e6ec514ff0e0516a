/*
 * Runs parse_length_field over a table of short texts: leading white space is skipped, one sign is
 * taken, reading stops at the first other byte ("5a" gives 5), and no digits give 0.
 */
#include "length_field.h"

#include <gtest/gtest.h>

TEST(LengthField, ReadsAsTheCLibraryReadsDecimalText) {
    struct {
        // The \x01 and \xff rows are split in two literals because a hex escape would take the 5
        // in as another digit.
        const char *field;
        int value;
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
        {"-5", -5},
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
    for (const auto &c : cases)
        EXPECT_EQ(parse_length_field(c.field), c.value) << "field \"" << c.field << "\"";
}
