/*
 * Turns the locale environment variables into language tags in order of preference. Each name
 * passes through languageTag, and names that yield no tag are left out, so the result may be
 * empty; duplicates are kept.
 */
#include "platform/Locale.h"

#include <cstdlib>

namespace tessary::platform {

std::string languageTag(const std::string& localeName) {
    // "zh_CN.UTF-8" is cut to "zh_CN" and ends as "zh-CN"; "C.UTF-8" is cut to "C" and gives no
    // tag.
    std::string tag = localeName.substr(0, localeName.find_first_of(".@"));
    if (tag == "C" || tag == "POSIX")
        return {};
    for (char& c : tag) {
        if (c == '_')
            c = '-';
    }
    return tag;
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> result;
    auto add = [&](const std::string& name) {
        std::string tag = languageTag(name);
        if (!tag.empty())
            result.push_back(tag);
    };
    // LANGUAGE is a priority list of its own and comes first, as gettext reads it.
    if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
        std::string all = list;
        std::size_t start = 0;
        while (start <= all.size()) {
            const std::size_t end = all.find(':', start);
            add(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            add(value);
            // The first non-empty variable decides, even without yielding a tag: LC_ALL=C hides
            // LANG.
            break;
        }
    }
    return result;
}

} // namespace tessary::platform
