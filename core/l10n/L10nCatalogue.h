#pragma once

#include "core/l10n/L10nKey.h"

#include <vector>

namespace tessary::L10nCatalogue {

struct Entry {
    L10nKey key;
    const char* text;
};

// The constant (key, text) lists of the two languages, each key exactly once.
std::vector<Entry> englishEntries();
std::vector<Entry> chineseEntries();

} // namespace tessary::L10nCatalogue
