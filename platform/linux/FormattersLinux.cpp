// The byte-count and date formatters of the desktop, for English and Simplified Chinese. Linux has no locale data
// that every machine carries (glibc's zh_CN locale is an optional package), so the two locales' standard patterns
// are written out here: they are all the interface needs.

#include "platform/Locale.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace tessary::platform {

namespace {

bool isChinese(const std::string& localeIdentifier) {
    return localeIdentifier == "zh" || localeIdentifier.starts_with("zh-") || localeIdentifier.starts_with("zh_");
}

// `value` with `digits` fraction digits, rounded, without trailing zeros.
std::string decimal(double value, int digits) {
    std::array<char, 64> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.*f", digits, value);
    std::string text = buffer.data();
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0')
            text.pop_back();
        if (text.back() == '.')
            text.pop_back();
    }
    return text;
}

} // namespace

std::string formatFileSize(std::int64_t bytes, const std::string& localeIdentifier) {
    const bool chinese = isChinese(localeIdentifier);
    if (bytes == 0)
        return chinese ? "零 KB" : "Zero KB";
    const std::string sign = bytes < 0 ? "-" : "";
    // The magnitude in a double: exact below 2^53, and far more precise than two fraction digits above.
    const double magnitude = bytes < 0 ? -static_cast<double>(bytes) : static_cast<double>(bytes);
    if (magnitude < 1000) {
        const std::string count = std::to_string(static_cast<std::int64_t>(magnitude));
        if (chinese)
            return sign + count + " 字节";
        return sign + count + (magnitude == 1 ? " byte" : " bytes");
    }
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int digits[] = {0, 1, 2, 2, 2, 2};
    double value = magnitude / 1000;
    std::size_t unit = 0;
    // A value that rounds up to 1000 of one unit is shown as 1 of the next ("1 MB", never "1000 KB").
    while (unit + 1 < std::size(units)) {
        const double scale = std::pow(10.0, digits[unit]);
        if (std::nearbyint(value * scale) / scale < 1000)
            break;
        value /= 1000;
        ++unit;
    }
    return sign + decimal(value, digits[unit]) + " " + units[unit];
}

std::string formatMediumDateShortTime(const std::tm& local, const std::string& localeIdentifier) {
    const int year = local.tm_year + 1900;
    const int month = local.tm_mon + 1;
    std::array<char, 96> buffer{};
    if (isChinese(localeIdentifier)) {
        std::snprintf(buffer.data(), buffer.size(), "%d年%d月%d日 %02d:%02d", year, month, local.tm_mday, local.tm_hour,
                      local.tm_min);
        return buffer.data();
    }
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
    std::snprintf(buffer.data(), buffer.size(), "%s %d, %d, %d:%02d\u202f%s", months[(month - 1 + 12) % 12],
                  local.tm_mday, year, hour, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
    return buffer.data();
}

std::string formatMediumDateShortTime(std::chrono::system_clock::time_point moment,
                                      const std::string& localeIdentifier) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    return formatMediumDateShortTime(local, localeIdentifier);
}

} // namespace tessary::platform
