// The control-file path rule on its own: executable path in, control-file
// path or refusal out, for the Windows rule (cut at the last backslash) and
// the POSIX one (cut at the last slash, "/" kept for the root).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "channel/attach.h"

namespace {

using vek::BuildCtrlFilePath;
using vek::platform::PathRule;

constexpr PathRule kWindowsRule = {'\\', false};
constexpr PathRule kPosixRule = {'/', true};

struct PathCase {
    const char* executable;
    const char* expected;
};

std::string Build(const char* executable, const PathRule& rule, bool* ok) {
    char out[vek::kCtrlFilePathSize];
    std::memset(out, 'x', sizeof out);
    *ok = BuildCtrlFilePath(executable, rule, out, sizeof out);
    return std::string(out, strnlen(out, sizeof out));
}

TEST(PathRuleTest, WindowsExecutablePaths) {
    const PathCase cases[] = {
        {"D:\\Tools\\Host\\host.exe", "D:\\Tools\\Host\\vek_ctrl.tmp"},
        {"D:\\host.exe", "D:/vek_ctrl.tmp"},                       // drive root: no separator left
        {"D:/Tools/Host\\host.exe", "D:/Tools/Host/vek_ctrl.tmp"}, // right-most separator is '/'
        {"D:\\Tools/\\host.exe", "D:\\Tools/vek_ctrl.tmp"},        // directory ends in a separator
        {"D:\\Tools/host.exe", "D:/vek_ctrl.tmp"},                 // '/' does not cut
        {"\\host.exe", "vek_ctrl.tmp"},                            // empty directory
        {"C:\\a\\b/c\\d/e\\host.exe", "C:\\a\\b/c\\d/e/vek_ctrl.tmp"},
        {"C:\\dir\\\\host.exe", "C:\\dir\\vek_ctrl.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        bool ok = false;
        EXPECT_EQ(Build(c.executable, kWindowsRule, &ok), c.expected);
        EXPECT_TRUE(ok);
    }
}

// The lead bytes of code page 932 (Shift JIS), whose second bytes include
// 0x5C, the backslash: "\u8868" is 0x95 0x5C, "\u30bd" 0x83 0x5C.
bool ShiftJisLeadByte(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
constexpr PathRule kShiftJisRule = {'\\', false, &ShiftJisLeadByte};

TEST(PathRuleTest, TheSecondByteOfADoubleByteCharacterIsNoSeparator) {
    const PathCase cases[] = {
        // A directory whose name ends in such a character: the file goes
        // inside it, not beside it as "\u8868vek_ctrl.tmp".
        {"C:\\tools\\\x95\\\\host.exe", "C:\\tools\\\x95\\\\vek_ctrl.tmp"},
        // Such a character in the program's name is part of the name.
        {"C:\\d\\\x83\\t.exe", "C:\\d\\vek_ctrl.tmp"},
        // ... and inside a directory's name.
        {"C:\\\x83\\\x83t\\host.exe", "C:\\\x83\\\x83t\\vek_ctrl.tmp"},
        // Two single-byte characters of the code page (0xA0 to 0xDF).
        {"C:\\\xB1\xB2\\host.exe", "C:\\\xB1\xB2\\vek_ctrl.tmp"},
        // A lead byte with nothing after it is a character of its own.
        {"C:\\d\\\x95", "C:\\d\\vek_ctrl.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        bool ok = false;
        EXPECT_EQ(Build(c.executable, kShiftJisRule, &ok), c.expected);
        EXPECT_TRUE(ok);
    }
    // The path that only the double-byte character's second byte would cut.
    char out[vek::kCtrlFilePathSize];
    EXPECT_FALSE(BuildCtrlFilePath("C:\x95\\host.exe", kShiftJisRule, out, sizeof out));
    // Read byte by byte, the same paths cut where the old rule did.
    bool ok = false;
    EXPECT_EQ(Build("C:\\tools\\\x95\\\\host.exe", kWindowsRule, &ok),
              "C:\\tools\\\x95\\vek_ctrl.tmp");
}

TEST(PathRuleTest, PosixExecutablePaths) {
    const PathCase cases[] = {
        {"/host", "/vek_ctrl.tmp"},
        {"/usr/bin/host", "/usr/bin/vek_ctrl.tmp"},
        {"/opt/my dir/host", "/opt/my dir/vek_ctrl.tmp"},
        // A backslash is an ordinary byte of a POSIX file name: the file
        // goes into the directory "a\b", not next to it.
        {"/opt/a\\b/host", "/opt/a\\b/vek_ctrl.tmp"},
        {"/opt/a/b\\c/host", "/opt/a/b\\c/vek_ctrl.tmp"},
        {"/opt/back\\/host", "/opt/back\\/vek_ctrl.tmp"},
        {"/opt\\x", "/vek_ctrl.tmp"},
        {"//host", "/vek_ctrl.tmp"},
        {"relative/host", "relative/vek_ctrl.tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        bool ok = false;
        EXPECT_EQ(Build(c.executable, kPosixRule, &ok), c.expected);
        EXPECT_TRUE(ok);
    }
}

// A directory of `length` characters, ending in `last`, under the given rule.
std::string Directory(std::size_t length, char separator, char last) {
    std::string dir = "C:";
    dir += separator;
    while (dir.size() < length - 1) dir += 'd';
    dir += last;
    return dir;
}

TEST(PathRuleTest, LengthBoundaries) {
    struct Boundary {
        std::size_t dirLength;
        bool endsInSeparator;
        bool fits;
    };
    const Boundary cases[] = {
        {242, false, true}, {243, false, false}, {243, true, true},   {244, true, false},
        {241, false, true}, {300, false, false}, {1000, true, false},
    };
    for (const PathRule& rule : {kWindowsRule, kPosixRule}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("cut '" + std::string(1, rule.cut) + "', directory of " +
                         std::to_string(c.dirLength) + (c.endsInSeparator ? " ending in one" : ""));
            const std::string dir =
                Directory(c.dirLength, rule.cut, c.endsInSeparator ? rule.cut : 'e');
            ASSERT_EQ(dir.size(), c.dirLength);
            const std::string executable = dir + rule.cut + "host.exe";
            bool ok = false;
            const std::string got = Build(executable.c_str(), rule, &ok);
            EXPECT_EQ(ok, c.fits);
            if (c.fits) {
                const std::string expected =
                    dir + (c.endsInSeparator ? "" : std::string(1, rule.cut)) + "vek_ctrl.tmp";
                EXPECT_EQ(got, expected);
                EXPECT_LE(got.size(), 255u);
            } else {
                EXPECT_EQ(got, "");
            }
        }
    }
    // The exact fit: 242 + 1 + 12 = 255 characters and the NUL.
    bool ok = false;
    const std::string dir = Directory(242, '\\', 'e');
    EXPECT_EQ(Build((dir + "\\h.exe").c_str(), kWindowsRule, &ok).size(), 255u);
    EXPECT_TRUE(ok);
}

// A 256-byte output buffer followed by a guard region: a refusal leaves an
// empty string and no call writes past the 256 bytes.
TEST(PathRuleTest, NeverWritesPastTheBuffer) {
    const std::string fitting = Directory(242, '\\', 'e') + "\\host.exe";
    const std::string tooLong = Directory(243, '\\', 'e') + "\\host.exe";
    const std::string tooLongSep = Directory(244, '\\', '\\') + "\\host.exe";
    const std::string huge = Directory(900, '\\', 'e') + "\\host.exe";
    struct Case {
        const char* executable;
        bool ok;
    };
    const Case cases[] = {
        {fitting.c_str(), true},
        {tooLong.c_str(), false},
        {tooLongSep.c_str(), false},
        {huge.c_str(), false},
        {"host.exe", false},
        {"D:/Tools/host.exe", false},
        {"", false},
        {nullptr, false},
    };
    constexpr std::size_t kGuard = 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable ? std::string(c.executable).substr(0, 40) : "(null)");
        unsigned char area[vek::kCtrlFilePathSize + kGuard];
        std::memset(area, 0xA5, sizeof area);
        char* out = reinterpret_cast<char*>(area);
        EXPECT_EQ(BuildCtrlFilePath(c.executable, kWindowsRule, out, vek::kCtrlFilePathSize), c.ok);
        if (!c.ok) {
            EXPECT_EQ(out[0], '\0') << "a refusal leaves an empty string";
        }
        for (std::size_t i = vek::kCtrlFilePathSize; i < sizeof area; ++i) {
            ASSERT_EQ(area[i], 0xA5) << "byte " << i << " past the buffer was written";
        }
    }
}

TEST(PathRuleTest, RefusesAPathWithoutTheCuttingSeparator) {
    // Windows cuts only at a backslash, POSIX only at a slash.
    const struct {
        const char* executable;
        PathRule rule;
    } cases[] = {
        {"host.exe", kWindowsRule}, {"D:/Tools/host.exe", kWindowsRule}, {"", kWindowsRule},
        {"host", kPosixRule},       {"C:\\dir\\host", kPosixRule},       {"", kPosixRule},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        char out[vek::kCtrlFilePathSize];
        std::memset(out, 'x', sizeof out);
        EXPECT_FALSE(BuildCtrlFilePath(c.executable, c.rule, out, sizeof out));
        EXPECT_EQ(out[0], '\0');
    }
    char out[vek::kCtrlFilePathSize];
    std::memset(out, 'x', sizeof out);
    EXPECT_FALSE(BuildCtrlFilePath(nullptr, kPosixRule, out, sizeof out));
    EXPECT_EQ(out[0], '\0');
}

TEST(PathRuleTest, ASmallBufferIsRespected) {
    // "/a/vek_ctrl.tmp" needs 16 bytes with its NUL.
    for (std::size_t size : {std::size_t{15}, std::size_t{16}}) {
        char area[32];
        std::memset(area, 'x', sizeof area);
        const bool ok = BuildCtrlFilePath("/a/host", kPosixRule, area, size);
        EXPECT_EQ(ok, size == 16);
        EXPECT_STREQ(area, ok ? "/a/vek_ctrl.tmp" : "");
        for (std::size_t i = size; i < sizeof area; ++i) ASSERT_EQ(area[i], 'x') << i;
    }
    char one = 'x';
    EXPECT_FALSE(BuildCtrlFilePath("/a/host", kPosixRule, &one, 0));
    EXPECT_EQ(one, 'x');
}

} // namespace
