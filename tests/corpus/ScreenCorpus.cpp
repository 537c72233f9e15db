/*
 * Draws made-up screens, such as dialogs, menus, lists and terminals, and records for each visible
 * string the box that its ink covers. generate walks the categories and gives each scene function
 * a theme, a name and the one shared Random. The scene lays itself out on a Canvas, whose text
 * method draws the glyphs and stores the truth line, and finish copies pixels and lines into a
 * Sample. As all scenes draw from one random sequence, one draw more, less or in another place
 * changes the samples that come after it. toPpm turns a finished sample into image bytes.
 */
#include "tests/corpus/ScreenCorpus.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <ft2build.h>
#include <memory>
#include <stdexcept>
#include FT_FREETYPE_H

namespace tessary::corpus {
namespace {

// run uses the value of a Font as an index into the loaded faces, so this order must match that
// enum. Every path must exist, or no Canvas can be made. The last font also stands in for
// characters that the others lack.
constexpr std::array fontPaths{
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
};

// Decodes the UTF-8 character that starts at offset and moves offset to the next one. The offset
// must lie inside the text and on a lead byte. A sequence cut off by the end of the text throws.
char32_t nextScalar(const std::string& text, std::size_t& offset) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(offset);
    // The high bits of the lead byte give the length: 0xE6 is 1110 0110 in binary, so three bytes.
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    if (offset + length > text.size())
        throw std::runtime_error("malformed UTF-8 in corpus text");
    // The mask keeps the payload bits of the lead byte, and each further byte adds six. For 文, the
    // bytes E6 96 87, the steps are 0x6, then 0x196, then 0x6587.
    char32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        scalar = (scalar << 6) | (byte(offset + i) & 0x3F);
    offset += length;
    return scalar;
}

// A small deterministic generator: the same corpus on every machine and library (the standard distributions are
// not specified bit for bit).
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // Moves the state on by a fixed step and returns a scrambled copy of it, so the same seed
    // gives the same sequence. The arithmetic relies on unsigned 64-bit numbers wrapping round on
    // overflow.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Both ends are included: between(6, 9) takes the remainder by 4, which is 0 to 3, and adds 6.
    // high may not be below low; one below would already divide by zero.
    int between(int low, int high) {
        return low + static_cast<int>(next() % static_cast<std::uint64_t>(high - low + 1));
    }
    // The list may not be empty, as its size is the divisor. The result refers into the list,
    // which therefore has to outlive it; the scenes pass static tables.
    template <typename T> const T& pick(const std::vector<T>& items) { return items[next() % items.size()]; }

private:
    std::uint64_t state_;
};

// The colours of one appearance. onAccent is for text that lies on an accent fill, where the
// normal text colour would be hard to read; stripe serves alternate rows as well as title bars.
struct Theme {
    bool dark;
    Rgb window, panel, text, secondary, border, accent, onAccent, stripe;
};

const Theme light{false,           {236, 236, 236}, {255, 255, 255}, {28, 28, 30},   {110, 110, 115},
                  {200, 200, 204}, {0, 110, 230},   {255, 255, 255}, {244, 245, 247}};
const Theme dark{true,         {38, 38, 40},   {50, 50, 54},    {232, 232, 236}, {160, 160, 166},
                 {78, 78, 84}, {10, 110, 220}, {255, 255, 255}, {44, 44, 48}};

// A labelled push button; the default button is filled with the accent colour.
int button(Canvas& canvas, const Theme& theme, int right, int top, int pixels, const std::string& label, bool isDefault,
           Font font = Font::sans) {
    // The label gets pixels + 2 of space on either side. At size 13 a label 40 wide makes a button
    // 70 wide, with its text starting 15 from the left edge.
    const int width = canvas.measure(font, pixels, label) + 2 * pixels + 4;
    const int height = pixels * 2 + 2;
    const int left = right - width;
    canvas.fill(left, top, width, height, isDefault ? theme.accent : theme.panel);
    if (!isDefault)
        canvas.frame(left, top, width, height, theme.border);
    // The baseline lies three eighths of the font size below the middle, so that capitals look
    // centred. At size 13 the height is 28 and the baseline is top + 14 + 4. The menu and list
    // rows use the same rule.
    canvas.text(font, pixels, left + pixels + 2, top + height / 2 + pixels * 3 / 8, label,
                isDefault ? theme.onAccent : theme.text);
    // The left edge lets the caller put the next button to the left of this one.
    return left;
}

// Takes two random values, the text and then the size; the layout follows from them.
Sample dialog(Random& random, const Theme& theme, const std::string& name) {
    struct Text {
        std::string title, message, detail;
        std::vector<std::string> buttons;
    };
    static const std::vector<Text> texts{
        {"Save Changes",
         "Do you want to save the changes made to Report 2024.txt?",
         "Your changes will be lost if you don't save them.",
         {"Don't Save", "Cancel", "Save"}},
        {"Software Update",
         "A new version of Tessary (1.4.2) is available.",
         "It will be installed the next time you quit.",
         {"Later", "Install Now"}},
        {"Delete Files",
         "Are you sure you want to delete 3 items?",
         "This action cannot be undone.",
         {"Cancel", "Delete"}},
        {"Connection Lost",
         "The server at 192.168.1.20 stopped responding.",
         "Check your network connection and try again.",
         {"Close", "Retry"}},
        {"Rename Item",
         "Enter a new name for the selected file:",
         "Names may contain letters, digits and dashes.",
         {"Cancel", "Rename"}},
        {"Export Settings",
         "Choose where to export your settings.",
         "The file will include 12 profiles.",
         {"Cancel", "Export"}},
    };
    const Text& text = random.pick(texts);
    const int pixels = random.between(12, 15);
    Canvas canvas(600, 260, theme.window);
    canvas.fill(0, 0, 600, 28, theme.stripe);
    canvas.fill(0, 28, 600, 1, theme.border);
    canvas.text(Font::sansBold, 13, (600 - canvas.measure(Font::sansBold, 13, text.title)) / 2, 19, text.title,
                theme.text);
    canvas.text(Font::sansBold, pixels + 1, 40, 80, text.message, theme.text);
    canvas.text(Font::sans, pixels, 40, 80 + 3 * pixels, text.detail, theme.secondary);
    int right = 580;
    // Places the buttons from right to left, so the last one listed ends at 580 and is the
    // default. The test lowers i before the body runs, so the unsigned index goes from size - 1
    // down to 0 without wrapping. The 12 is the gap between buttons.
    for (std::size_t i = text.buttons.size(); i-- > 0;)
        right = button(canvas, theme, right, 200, pixels, text.buttons[i], i + 1 == text.buttons.size()) - 12;
    return canvas.finish(name, "dialog", "en-US", theme.dark);
}

Sample menu(Random& random, const Theme& theme, const std::string& name) {
    static const std::vector<std::vector<std::string>> bars{
        {"Finder", "File", "Edit", "View", "Go", "Window", "Help"},
        {"Mail", "File", "Edit", "Mailbox", "Message", "Format"},
        {"Terminal", "Shell", "Edit", "View", "Window", "Help"},
    };
    static const std::vector<std::string> clocks{"Tue 14:32", "Mon 09:05", "Fri 17:48"};
    static const std::vector<std::pair<std::string, std::string>> items{
        {"New Window", "Ctrl+N"},       {"New Tab", "Ctrl+T"},  {"Open...", "Ctrl+O"},  {"Close Window", "Ctrl+W"},
        {"Save As...", "Shift+Ctrl+S"}, {"Print...", "Ctrl+P"}, {"Get Info", "Ctrl+I"}, {"Duplicate", "Ctrl+D"},
        {"Move to Trash", "Ctrl+Del"},  {"Export as PDF", ""},  {"Page Setup...", ""},  {"Show Clipboard", ""},
    };
    const int pixels = random.between(12, 14);
    Canvas canvas(640, 360, theme.window);
    canvas.fill(0, 0, 640, 24, theme.panel);
    canvas.fill(0, 24, 640, 1, theme.border);
    const auto& bar = random.pick(bars);
    int x = 14;
    int menuLeft = 0;
    for (std::size_t i = 0; i < bar.size(); ++i) {
        // The open menu hangs under the first entry after the bold application name, 8 pixels
        // further left than its text. Every bar needs a second entry for this, or the menu would
        // stay at 0.
        if (i == 1)
            menuLeft = x - 8;
        x += canvas.text(i == 0 ? Font::sansBold : Font::sans, pixels, x, 17, bar[i], theme.text) + 20;
    }
    const std::string& clock = random.pick(clocks);
    // The clock ends at 626, which leaves the same margin of 14 on the right as the bar has on the
    // left.
    canvas.text(Font::sans, pixels, 626 - canvas.measure(Font::sans, pixels, clock), 17, clock, theme.text);

    const int rows = random.between(6, 9);
    const int rowHeight = pixels + 10;
    // The 12 extra pixels are split into 6 above the first row, which starts at 31, and 6 below
    // the last.
    canvas.fill(menuLeft, 25, 260, rows * rowHeight + 12, theme.panel);
    canvas.frame(menuLeft, 25, 260, rows * rowHeight + 12, theme.border);
    const int highlighted = random.between(0, rows - 1);
    // Starts at a random entry and wraps round at the end. At most 9 rows are taken from 12
    // entries, so no entry appears twice in a menu.
    const std::size_t first = random.next() % items.size();
    for (int row = 0; row < rows; ++row) {
        const auto& [label, shortcut] = items[(first + static_cast<std::size_t>(row)) % items.size()];
        const int top = 31 + row * rowHeight;
        const bool on = row == highlighted;
        if (on)
            canvas.fill(menuLeft + 4, top, 252, rowHeight, theme.accent);
        const Rgb color = on ? theme.onAccent : theme.text;
        const int baseline = top + rowHeight / 2 + pixels * 3 / 8;
        canvas.text(Font::sans, pixels, menuLeft + 16, baseline, label, color);
        // Shortcuts end 16 pixels before the right edge of the menu, matching the 16 before the
        // labels. Entries without a shortcut draw nothing there.
        if (!shortcut.empty())
            canvas.text(Font::sans, pixels, menuLeft + 244 - canvas.measure(Font::sans, pixels, shortcut), baseline,
                        shortcut, on ? theme.onAccent : theme.secondary);
    }
    return canvas.finish(name, "menu", "en-US", theme.dark);
}

// The size and the category come from the caller because this layout serves both the "list" and
// the "small" samples.
Sample list(Random& random, const Theme& theme, const std::string& name, int pixels, const std::string& category) {
    static const std::vector<std::string> names{
        "report-final.pdf",        "IMG_2041.jpg",  "budget_2024.xlsx", "notes.txt",
        "Screenshot 10.42.17.png", "backup.tar.gz", "index.html",       "README.md",
        "setup-v2.3.1.dmg",        "Meeting Notes", "archive-03.zip",   "photo_0815.heic"};
    static const std::vector<std::string> sizes{"2.4 MB", "812 KB", "56 KB", "4 KB", "1.1 GB", "17.9 MB", "340 bytes"};
    static const std::vector<std::string> kinds{"PDF document", "JPEG image", "Spreadsheet", "Plain Text",
                                                "PNG image",    "Archive",    "HTML text",   "Folder"};
    static const std::vector<std::string> dates{"12 Mar 2024, 09:41", "Yesterday, 18:02", "Today, 11:15",
                                                "3 Jan 2023, 16:30", "28 Feb 2024, 07:55"};
    const int rowHeight = pixels + 9;
    const int rows = random.between(6, 9);
    const int column = pixels * 14;
    // Every position grows with the font size. At size 12 a column is 168, so the columns start at
    // 12, 216, 348 and 492 and the image is 636 wide.
    const std::array<int, 4> columns{12, 12 + column + pixels * 3, 12 + 2 * column, 12 + 3 * column - pixels * 2};
    const int width = columns[3] + pixels * 12;
    Canvas canvas(width, (rows + 1) * rowHeight + 20, theme.panel);
    canvas.fill(0, 0, width, rowHeight, theme.window);
    canvas.fill(0, rowHeight, width, 1, theme.border);
    const std::array<std::string, 4> headers{"Name", "Size", "Kind", "Date Modified"};
    for (std::size_t i = 0; i < headers.size(); ++i)
        canvas.text(Font::sansBold, pixels, columns[i], rowHeight / 2 + pixels * 3 / 8 + 1, headers[i],
                    theme.secondary);
    const int selected = random.between(0, rows - 1);
    for (int row = 0; row < rows; ++row) {
        // Skips the header row and the one-pixel line beneath it.
        const int top = (row + 1) * rowHeight + 1;
        const bool on = row == selected;
        // The selection takes precedence over the stripe, and all four cells of that row then
        // change to the colour meant for accent fills.
        if (on)
            canvas.fill(0, top, width, rowHeight, theme.accent);
        else if (row % 2 == 1)
            canvas.fill(0, top, width, rowHeight, theme.stripe);
        const Rgb color = on ? theme.onAccent : theme.text;
        const int baseline = top + rowHeight / 2 + pixels * 3 / 8;
        // A braced list is evaluated from left to right, so the four random draws have a fixed
        // order. As arguments of a function call their order would be unspecified, and the corpus
        // could differ between compilers. The cells are drawn independently, so a name and its
        // kind need not agree.
        const std::array<std::string, 4> cells{random.pick(names), random.pick(sizes), random.pick(kinds),
                                               random.pick(dates)};
        for (std::size_t i = 0; i < cells.size(); ++i)
            canvas.text(Font::sans, pixels, columns[i], baseline, cells[i], i == 0 || on ? color : theme.secondary);
    }
    return canvas.finish(name, category, "en-US", theme.dark);
}

Sample terminal(Random& random, const Theme& theme, const std::string& name) {
    static const std::vector<std::string> session{
        "$ ls -la",
        "total 48",
        "drwxr-xr-x  6 alice staff  192 Mar 12 09:41 .",
        "-rw-r--r--  1 alice staff 2048 Mar 11 17:03 README.md",
        "$ git status",
        "On branch main",
        "Your branch is up to date with 'origin/main'.",
        "$ make -j2",
        "[ 42%] Building CXX object core/Paths.cpp.o",
        "$ ping -c 1 localhost",
        "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms",
        "$ df -h /",
        "Filesystem  Size  Used Avail Use% Mounted on",
        "/dev/sda1   916G  412G  458G  48% /",
        "$ echo $HOME",
        "/home/alice",
        "$ python3 --version",
        "Python 3.11.2",
    };
    const int pixels = random.between(12, 16);
    // Line spacing follows the font size: 18 for size 12 and 23 for size 16.
    const int rowHeight = pixels + pixels / 3 + 2;
    const int rows = random.between(7, 10);
    // Terminals have themes of their own: a dark one in the dark theme, else black on white.
    const Rgb background = theme.dark ? Rgb{24, 26, 30} : Rgb{255, 255, 255};
    const Rgb foreground = theme.dark ? Rgb{204, 214, 200} : Rgb{20, 20, 20};
    Canvas canvas(720, rows * rowHeight + 40, background);
    canvas.fill(0, 0, 720, 22, theme.stripe);
    canvas.text(Font::sans, 12, 300, 16, "alice@host: ~", theme.secondary);
    // The excerpt may begin in the middle of a command's output and wraps from the end to the
    // start. With at most 10 of the 18 lines shown, none repeats.
    const std::size_t first = random.next() % session.size();
    for (int row = 0; row < rows; ++row) {
        const std::string& line = session[(first + static_cast<std::size_t>(row)) % session.size()];
        canvas.text(Font::mono, pixels, 8, 30 + row * rowHeight + pixels, line, foreground);
    }
    return canvas.finish(name, "terminal", "en-US", theme.dark);
}

// Used for "form" and, with a fixed size of 11, for "small". Labels end at labelRight and the
// value boxes start 10 pixels after it.
Sample form(Random& random, const Theme& theme, const std::string& name, int pixels, const std::string& category) {
    static const std::vector<std::pair<std::string, std::string>> fields{{"Name:", "Jane Appleseed"},
                                                                         {"Email:", "jane@example.com"},
                                                                         {"Server:", "mail.example.org"},
                                                                         {"Port:", "8443"},
                                                                         {"Language:", "English"},
                                                                         {"Update interval:", "Every 15 minutes"},
                                                                         {"Download folder:", "~/Downloads"},
                                                                         {"Proxy:", "None"},
                                                                         {"Account ID:", "A7-3391-KQ"}};
    static const std::vector<std::string> checks{"Launch at login", "Check for updates automatically",
                                                 "Show icon in menu bar", "Send anonymous usage data"};
    static const std::vector<std::string> sections{"General", "Account", "Network", "Privacy"};
    const int rowHeight = pixels * 2 + 10;
    const int fieldsShown = random.between(3, 5);
    const int checksShown = random.between(1, 3);
    const int labelRight = pixels * 10;
    // The height counts one row per field and check box and one more for the section heading.
    Canvas canvas(labelRight + pixels * 22, (fieldsShown + checksShown + 1) * rowHeight + 30, theme.window);
    canvas.text(Font::sansBold, pixels + 2, 16, 12 + pixels + 2, random.pick(sections), theme.text);
    const std::size_t first = random.next() % fields.size();
    int top = 20 + rowHeight;
    // top is declared outside the loop because the check boxes below carry on from where the
    // fields end.
    for (int i = 0; i < fieldsShown; ++i, top += rowHeight) {
        const auto& [label, value] = fields[(first + static_cast<std::size_t>(i)) % fields.size()];
        const int baseline = top + pixels + 4;
        canvas.text(Font::sans, pixels, labelRight - canvas.measure(Font::sans, pixels, label), baseline, label,
                    theme.text);
        canvas.fill(labelRight + 10, top, pixels * 18, pixels * 2 - 2, theme.panel);
        canvas.frame(labelRight + 10, top, pixels * 18, pixels * 2 - 2, theme.border);
        canvas.text(Font::sans, pixels, labelRight + 16, baseline, value, theme.text);
    }
    const std::size_t firstCheck = random.next() % checks.size();
    for (int i = 0; i < checksShown; ++i, top += rowHeight) {
        const int box = pixels;
        // Boxes at even positions look ticked through their fill alone. No tick mark is drawn, so
        // there is no glyph that would lack a truth line.
        canvas.fill(labelRight + 10, top + 2, box, box, i % 2 == 0 ? theme.accent : theme.panel);
        canvas.frame(labelRight + 10, top + 2, box, box, theme.border);
        canvas.text(Font::sans, pixels, labelRight + 18 + box, top + pixels + 1,
                    checks[(firstCheck + static_cast<std::size_t>(i)) % checks.size()], theme.text);
    }
    return canvas.finish(name, category, "en-US", theme.dark);
}

Sample large(Random& random, const Theme& theme, const std::string& name) {
    static const std::vector<std::pair<std::string, std::string>> texts{
        {"Welcome to Tessary", "Let agents see and operate the apps you allow."},
        {"Connect an Agent", "Copy the command below into your terminal."},
        {"Permissions Needed", "Grant access in System Settings to continue."},
        {"Software Update", "Version 2.0.1 is ready to install."},
        {"All Set!", "Your agents can now use 4 apps."},
    };
    const auto& [heading, subtitle] = random.pick(texts);
    const int big = random.between(24, 32);
    const int medium = random.between(16, 20);
    Canvas canvas(720, 300, theme.window);
    // The baselines move down with the font sizes so that the lines stay apart: at 32 and 20 they
    // are 92 and 162, still above the button at 230.
    canvas.text(Font::sansBold, big, (720 - canvas.measure(Font::sansBold, big, heading)) / 2, 60 + big, heading,
                theme.text);
    canvas.text(Font::sans, medium, (720 - canvas.measure(Font::sans, medium, subtitle)) / 2, 110 + big + medium,
                subtitle, theme.secondary);
    button(canvas, theme, 700, 230, 18, random.between(0, 1) == 0 ? "Continue" : "Open Settings", true);
    return canvas.finish(name, "large", "en-US", theme.dark);
}

// The first sample is fixed: it returns before any use of random or theme, so it takes nothing
// from the shared sequence.
Sample chinese(Random& random, const Theme& theme, const std::string& name, bool first) {
    if (first) {
        // The line that a person tried first: one Chinese line, large, black on white.
        Canvas canvas(640, 120, {255, 255, 255});
        canvas.text(Font::chinese, 40, 40, 75, "文字识别 测试", {0, 0, 0});
        return canvas.finish(name, "chinese", "zh-Hans", false);
    }
    static const std::vector<std::string> bar{"文件", "编辑", "显示", "前往", "窗口", "帮助"};
    static const std::vector<std::string> items{"新建窗口", "打开", "关闭窗口",   "存储为",
                                                "打印",     "复制", "移到废纸篓", "显示简介"};
    // Each entry holds the title, the message, the other button and the default button, in that
    // order; the code below picks them by index.
    static const std::vector<std::vector<std::string>> dialogs{
        {"是否保存对文稿的更改", "如果不保存，你的更改将会丢失。", "不保存", "保存"},
        {"软件更新", "有新版本可用，是否现在安装？", "以后", "安装"},
        {"删除文件", "你确定要删除这些项目吗？", "取消", "删除"},
        {"通用设置", "启动时打开窗口，自动检查更新。", "取消", "好"},
    };
    const int pixels = random.between(13, 18);
    Canvas canvas(640, 360, theme.window);
    canvas.fill(0, 0, 640, pixels + 12, theme.panel);
    int x = 14;
    for (const auto& item : bar)
        x += canvas.text(Font::chinese, pixels, x, pixels + 4, item, theme.text) + 22;
    const int rows = random.between(3, 5);
    const std::size_t firstItem = random.next() % items.size();
    for (int row = 0; row < rows; ++row)
        canvas.text(Font::chinese, pixels, 24, 60 + row * (pixels + 12),
                    items[(firstItem + static_cast<std::size_t>(row)) % items.size()], theme.text);
    const auto& dialogText = random.pick(dialogs);
    // pixels is at most 18, so the lower end is at most 20 and the range is never empty. At 32 the
    // longest title, ten characters, is about 320 wide and still fits the panel.
    const int big = random.between(pixels + 2, 32);
    canvas.fill(240, 60, 380, 260, theme.panel);
    canvas.frame(240, 60, 380, 260, theme.border);
    canvas.text(Font::chinese, big, 260, 100 + big / 2, dialogText[0], theme.text);
    canvas.text(Font::chinese, pixels, 260, 170, dialogText[1], theme.secondary);
    // The default button goes first because it is rightmost; its left edge then fixes where the
    // other one ends.
    const int left = button(canvas, theme, 600, 260, pixels, dialogText[3], true, Font::chinese);
    button(canvas, theme, left - 12, 260, pixels, dialogText[2], false, Font::chinese);
    return canvas.finish(name, "chinese", "zh-Hans", theme.dark);
}

Sample mixed(Random& random, const Theme& theme, const std::string& name) {
    static const std::vector<std::string> lines{
        "打开 Finder 偏好设置",    "版本 2.4.1 (构建 118)", "已连接 3 个客户端", "Wi-Fi 已关闭",
        "允许 Claude 控制 Safari", "下载 README.md 完成",   "电池电量 87%",      "更新于 14:32",
        "Tessary 正在运行",        "共 12 个文件，2.4 GB",
    };
    const int pixels = random.between(13, 20);
    const int rows = random.between(4, 6);
    const int rowHeight = pixels * 2 + 8;
    Canvas canvas(560, rows * rowHeight + 40, theme.window);
    const std::size_t first = random.next() % lines.size();
    for (int row = 0; row < rows; ++row) {
        const int top = 20 + row * rowHeight;
        canvas.fill(16, top, 528, rowHeight - 6, row % 2 == 0 ? theme.panel : theme.stripe);
        // The lines mix Latin and Chinese but ask for the sans font throughout. run switches to
        // the Chinese face for each character that the sans face lacks, so one line can contain
        // glyphs of both.
        canvas.text(Font::sans, pixels, 28, top + pixels + 6,
                    lines[(first + static_cast<std::size_t>(row)) % lines.size()], theme.text);
    }
    return canvas.finish(name, "mixed", "zh-Hans", theme.dark);
}

} // namespace

// Owns the FreeType library and one open face per font path. Each Canvas has its own set, so the
// pixel size that run sets on a face does not affect another canvas.
struct Canvas::Faces {
    FT_Library library = nullptr;
    std::array<FT_Face, fontPaths.size()> faces{};

    Faces() {
        if (FT_Init_FreeType(&library) != 0)
            throw std::runtime_error("FreeType does not start");
        for (std::size_t i = 0; i < fontPaths.size(); ++i) {
            if (FT_New_Face(library, fontPaths[i], 0, &faces[i]) != 0) {
                // Marks the face that failed as absent so that release skips it. release has to be
                // called here by hand, since the destructor does not run for an object whose
                // constructor throws.
                faces[i] = nullptr;
                release();
                throw std::runtime_error(std::string("missing font ") + fontPaths[i]);
            }
        }
    }
    ~Faces() { release(); }
    // A copy would hold the same handles and free them a second time.
    Faces(const Faces&) = delete;
    Faces& operator=(const Faces&) = delete;

    // Closes the faces before the library, because closing the library destroys the faces that
    // belong to it. Handles are set to null on the way, so another call does nothing.
    void release() {
        for (FT_Face& face : faces) {
            if (face != nullptr)
                FT_Done_Face(face);
            face = nullptr;
        }
        if (library != nullptr)
            FT_Done_FreeType(library);
        library = nullptr;
    }
};

// Opens all the fonts, so creating a canvas throws if one is missing. The buffer has three bytes
// per pixel, and the cast makes its size be computed in size_t rather than in int.
Canvas::Canvas(int width, int height, Rgb background)
    : width_(width), height_(height), rgb_(static_cast<std::size_t>(width) * height * 3),
      faces_(std::make_unique<Faces>()) {
    fill(0, 0, width, height, background);
}

// Defined at this point because the unique_ptr can only delete Faces once that type is complete.
Canvas::~Canvas() = default;

// Clips the rectangle to the canvas: x = -5 with a width of 10 fills columns 0 to 4. A rectangle
// that is empty or wholly outside changes nothing.
void Canvas::fill(int x, int y, int width, int height, Rgb color) {
    for (int row = std::max(0, y); row < std::min(height_, y + height); ++row) {
        for (int column = std::max(0, x); column < std::min(width_, x + width); ++column) {
            std::uint8_t* pixel = &rgb_[(static_cast<std::size_t>(row) * width_ + column) * 3];
            pixel[0] = color.red, pixel[1] = color.green, pixel[2] = color.blue;
        }
    }
}

// The border is one pixel thick and lies inside the rectangle, so it covers the edge of a fill
// with the same measurements.
void Canvas::frame(int x, int y, int width, int height, Rgb color) {
    fill(x, y, width, 1, color);
    fill(x, y + height - 1, width, 1, color);
    fill(x, y, 1, height, color);
    fill(x + width - 1, y, 1, height, color);
}

// Runs the same glyph loop as drawing but without colour or ink, so for the same font, size and
// text it agrees with what text returns. The result is the distance the pen moves, not the width
// of the visible ink.
int Canvas::measure(Font font, int pixels, const std::string& text) {
    return run(font, pixels, 0, 0, text, nullptr, nullptr);
}

int Canvas::text(Font font, int pixels, int x, int baseline, const std::string& text, Rgb color) {
    // The box starts inside out, with left and top at the canvas size and right and bottom at -1,
    // so the first ink pixel sets all four sides through min and max.
    TruthLine ink{text, width_, height_, -1, -1};
    const int advance = run(font, pixels, x, baseline, text, &color, &ink);
    // Still inside out means that no ink was seen, as with blanks or text wholly off the canvas,
    // and then no line is recorded. Otherwise the whole string is recorded while the box covers
    // only ink on the canvas, so layouts must keep their text inside.
    if (ink.right > ink.left)
        lines_.push_back(std::move(ink));
    return advance;
}

// Walks the text glyph by glyph and returns how far the pen moved. color and ink must be both set
// or both null: only color is tested before ink is used.
int Canvas::run(Font font, int pixels, int x, int baseline, const std::string& text, const Rgb* color, TruthLine* ink) {
    // The pen counts in 64ths of a pixel, the unit of FreeType's advances, so fractions add up
    // instead of being lost at each glyph.
    long pen = static_cast<long>(x) * 64;
    for (std::size_t offset = 0; offset < text.size();) {
        const char32_t scalar = nextScalar(text, offset);
        FT_Face face = faces_->faces[static_cast<std::size_t>(font)];
        FT_UInt glyph = FT_Get_Char_Index(face, scalar);
        // Index 0 means that the face has no such character. If the Chinese face lacks it too, the
        // index stays 0 and that face's glyph for missing characters is drawn.
        if (glyph == 0) {
            face = faces_->faces[static_cast<std::size_t>(Font::chinese)];
            glyph = FT_Get_Char_Index(face, scalar);
        }
        // Interface text is hinted lightly and smoothed, as desktop renderers draw it.
        if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels)) != 0 ||
            FT_Load_Glyph(face, glyph, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0)
            throw std::runtime_error("FreeType cannot draw a glyph");
        // The slot belongs to the face and is overwritten by the next glyph loaded, so everything
        // needed from it is used within this pass.
        const FT_GlyphSlot slot = face->glyph;
        const FT_Bitmap& bitmap = slot->bitmap;
        const int left = static_cast<int>(pen >> 6) + slot->bitmap_left;
        // bitmap_top counts upwards from the baseline while canvas rows count downwards, hence the
        // subtraction.
        const int top = baseline - slot->bitmap_top;
        for (unsigned row = 0; color != nullptr && row < bitmap.rows; ++row) {
            for (unsigned column = 0; column < bitmap.width; ++column) {
                // Rows are pitch bytes apart, which can be more than the width, so the width may
                // not be used to step from row to row.
                const unsigned coverage = bitmap.buffer[static_cast<long>(row) * bitmap.pitch + column];
                const int px = left + static_cast<int>(column);
                const int py = top + static_cast<int>(row);
                if (coverage == 0 || px < 0 || py < 0 || px >= width_ || py >= height_)
                    continue;
                std::uint8_t* pixel = &rgb_[(static_cast<std::size_t>(py) * width_ + px) * 3];
                const auto mix = [&](std::uint8_t under, std::uint8_t over) {
                    // Weighs the new colour by coverage and the old one by the rest, and 127
                    // rounds to the nearest value. Black over white at coverage 128 gives (0 + 255
                    // * 127 + 127) / 255 = 127; at 255 the new colour replaces the old.
                    return static_cast<std::uint8_t>((over * coverage + under * (255 - coverage) + 127) / 255);
                };
                pixel[0] = mix(pixel[0], color->red);
                pixel[1] = mix(pixel[1], color->green);
                pixel[2] = mix(pixel[2], color->blue);
                // Faint fringes of smoothing are no ink anyone sees.
                if (coverage >= 64) {
                    ink->left = std::min(ink->left, px);
                    ink->top = std::min(ink->top, py);
                    // right and bottom lie one past the last ink pixel, so right - left is the
                    // width of the box. Pixels below the threshold are still drawn, they just do
                    // not widen it.
                    ink->right = std::max(ink->right, px + 1);
                    ink->bottom = std::max(ink->bottom, py + 1);
                }
            }
        }
        // The pen moves on even when the glyph was clipped or only measured, so the result does
        // not depend on the position or on drawing.
        pen += slot->advance.x;
    }
    return static_cast<int>((pen >> 6) - x);
}

// Copies the pixels and the lines, so the canvas keeps its contents. The lines stay in the order
// in which they were drawn, which need not be reading order: dialog buttons come from right to
// left.
Sample Canvas::finish(std::string name, std::string category, std::string language, bool isDark) {
    Sample sample;
    sample.name = std::move(name);
    sample.category = std::move(category);
    sample.language = std::move(language);
    sample.dark = isDark;
    sample.width = width_;
    sample.height = height_;
    sample.rgb = rgb_;
    sample.lines = lines_;
    return sample;
}

// The order decides which part of the random sequence a category gets, so moving a name changes
// other samples too. A name added here also needs its own branch in generate, or it is drawn as
// "mixed".
const std::vector<std::string>& categories() {
    static const std::vector<std::string> names{"dialog", "menu",  "list",    "terminal", "form",
                                                "small",  "large", "chinese", "mixed"};
    return names;
}

// The same count gives the same corpus each time, but a different count shifts the random sequence
// for every category after the first, so menu-1 can look different. A count of zero or less gives
// no samples.
std::vector<Sample> generate(int perCategory) {
    std::vector<Sample> samples;
    Random random(20240613);
    for (const auto& category : categories()) {
        for (int i = 0; i < perCategory; ++i) {
            // Names count from 1 while i counts from 0, so samples with odd numbers are light and
            // those with even numbers dark.
            const Theme& theme = i % 2 == 0 ? light : dark;
            const std::string name = category + "-" + std::to_string(i + 1);
            // Within "small" the layout changes every two samples while the theme changes every
            // one, so four samples cover list and form in both light and dark.
            if (category == "dialog")
                samples.push_back(dialog(random, theme, name));
            else if (category == "menu")
                samples.push_back(menu(random, theme, name));
            else if (category == "list")
                samples.push_back(list(random, theme, name, random.between(12, 14), category));
            else if (category == "terminal")
                samples.push_back(terminal(random, theme, name));
            else if (category == "form")
                samples.push_back(form(random, theme, name, random.between(12, 14), category));
            else if (category == "small")
                samples.push_back(i % 4 < 2 ? list(random, theme, name, 11, category)
                                            : form(random, theme, name, 11, category));
            else if (category == "large")
                samples.push_back(large(random, theme, name));
            else if (category == "chinese")
                samples.push_back(chinese(random, theme, name, i == 0));
            else
                samples.push_back(mixed(random, theme, name));
        }
    }
    return samples;
}

// Binary PPM is a short text header followed by raw red, green and blue bytes, which is how the
// buffer is already laid out. The length is passed because pixel bytes can be zero; for the same
// reason the result is binary data and not text.
std::string toPpm(const Sample& sample) {
    std::string out = "P6\n" + std::to_string(sample.width) + " " + std::to_string(sample.height) + "\n255\n";
    out.append(reinterpret_cast<const char*>(sample.rgb.data()), sample.rgb.size());
    return out;
}

} // namespace tessary::corpus
