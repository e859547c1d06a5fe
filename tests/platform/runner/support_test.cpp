// The host program's lines: whatever text a line carries, it stays one line.
#include "support.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
TEST(ReportingHostOneLine, EveryLineBreakingCharacterIsEscaped)
{
    struct CCase
    {
        std::string Text;
        std::string Line;
    };
    const CCase cases[] = {
        {"plain text, ümlaut €", "plain text, ümlaut €"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("nul\0bell\a", 9) + "\x1B[2J\x7F", "nul\\x00bell\\x07\\x1B[2J\\x7F"},
        {"next line \xC2\x85 and C1 \xC2\x9B", "next line \\u0085 and C1 \\u009B"},
        {"line \xE2\x80\xA8 paragraph \xE2\x80\xA9", "line \\u2028 paragraph \\u2029"},
        {"dash \xE2\x80\x94 stays", "dash \xE2\x80\x94 stays"},
        // Bytes that are no UTF-8 are written as escapes: a lone 0x85 or
        // 0x9B is a next line or CSI to a reader that takes bytes as Latin-1.
        {"cut \xC2", "cut \\xC2"},
        {"raw \x85 next \x9B[2J \xFF", "raw \\x85 next \\x9B[2J \\xFF"},
        {"overlong \xC0\xAF \xE0\x80\xAF surrogate \xED\xA0\x80",
         "overlong \\xC0\\xAF \\xE0\\x80\\xAF surrogate \\xED\\xA0\\x80"},
        {"four bytes \xF0\x9F\x93\x84 stay, \xF4\x90\x80\x80 not",
         "four bytes \xF0\x9F\x93\x84 stay, \\xF4\\x90\\x80\\x80 not"},
    };
    for (const CCase& c : cases)
        EXPECT_EQ(c.Line, ReportingHost::OneLine(c.Text)) << c.Text;
}
} // namespace
