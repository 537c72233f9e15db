#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// One of the two UI languages. Chosen once per run from the user's preferred languages.
class HostLanguage {
public:
    enum Value { chinese, english };

    constexpr HostLanguage(Value value) : value_(value) {}

    static constexpr std::array<Value, 2> allCases{chinese, english};

    // Exact, case-sensitive match of "zh-Hans" or "en".
    static std::optional<HostLanguage> fromRawValue(std::string_view raw);
    // The first identifier that names Chinese or English in any variant decides; otherwise English.
    static HostLanguage preferred(const std::vector<std::string>& identifiers);

    // The run's language: set on first read from the system's preferred languages, assignable afterwards.
    static HostLanguage current();
    static void setCurrent(HostLanguage language);

    constexpr Value value() const { return value_; }
    std::string rawValue() const { return value_ == chinese ? "zh-Hans" : "en"; }
    // Identifier of the locale used to format this language's texts and dates.
    std::string locale() const { return rawValue(); }

    constexpr bool operator==(const HostLanguage&) const = default;

private:
    Value value_;
};

} // namespace tessary

template <> struct std::hash<tessary::HostLanguage> {
    std::size_t operator()(tessary::HostLanguage language) const noexcept {
        return std::hash<int>()(static_cast<int>(language.value()));
    }
};
