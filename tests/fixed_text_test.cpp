#include "util/cstring_view.h"
#include "util/fixed_text.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

// What does not fit is cut off and reported, never written past the end,
// and C interfaces always find the zero byte after the text.
TEST(FixedText, KeepsWhatFitsAndSaysWhenItCutsOff) {
    struct {
        std::vector<std::string_view> parts;
        std::string_view kept;
        bool all_fitted;
    } cases[] = {
        {{}, "", true},
        {{"ab", "", "c"}, "abc", true},
        {{"abcd"}, "abcd", true},
        {{"abcde"}, "abcd", false},
        {{"abc", "de", "f"}, "abcd", false},
    };
    for (const auto &c : cases) {
        fixed_text<4> text;
        bool all_fitted = true;
        for (std::string_view part : c.parts)
            all_fitted = text.append(part) && all_fitted;
        EXPECT_EQ(text.view(), c.kept);
        EXPECT_EQ(all_fitted, c.all_fitted) << c.kept;
        EXPECT_EQ(std::string_view(text.c_str()), c.kept);
    }
}

// A receive writes into the room; commit never takes more than there was.
TEST(FixedText, TakesWhatWasWrittenIntoItsRoom) {
    fixed_text<4> text("ab");
    ASSERT_EQ(text.room().size(), 2u);
    text.room()[0] = 'c';
    text.commit(1);
    EXPECT_EQ(text.view(), "abc");
    EXPECT_STREQ(text.c_str(), "abc");
    text.commit(5);
    EXPECT_EQ(text.size(), 4u);
    EXPECT_TRUE(text.room().empty());
    // A text used again (a second field) starts empty, with all its room.
    text.clear();
    EXPECT_STREQ(text.c_str(), "");
    EXPECT_EQ(text.room().size(), 4u);
}

// The system reads a path up to its first zero byte, whatever it is held in;
// so does every view of it, or a log and an open could name different files.
TEST(CStringView, IsTheTextUpToItsFirstZeroByte) {
    fixed_text<8> held(std::string_view("ab\0cd", 5));
    std::string owned("xy");
    struct {
        cstring_view path;
        std::string_view seen;
    } cases[] = {{"plain", "plain"}, {held, "ab"}, {owned, "xy"}, {"", ""}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.path.view(), c.seen);
        EXPECT_EQ(std::string_view(c.path.c_str()), c.seen);
    }
    EXPECT_EQ(cstring_view(held).c_str(), held.c_str()) << "a view copies nothing";
}
