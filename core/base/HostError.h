#pragma once

#include <atomic>
#include <exception>
#include <string>

namespace tessary {

class HostLanguage;

// Base of every failure the host throws. Command-line modes report `domain` and `code` to their callers, and the
// user sees `description` in the run's language, so each failure carries all three.
class HostError : public std::exception {
public:
    virtual std::string domain() const = 0;
    virtual long code() const = 0;
    virtual std::string description(HostLanguage language) const = 0;

    // The description in the run's language (HostLanguage::current).
    std::string description() const;
    // The description in the run's language, made on the first call. An exception object may be shared between
    // threads (an exception_ptr rethrown on several), so the text is made once under a lock and never changes.
    const char* what() const noexcept override;

private:
    // Copies of an exception, and an exception assigned another, start with an empty cache of their own.
    struct WhatCache {
        WhatCache() = default;
        WhatCache(const WhatCache&) {}
        WhatCache& operator=(const WhatCache&) {
            delete text.exchange(nullptr);
            return *this;
        }
        ~WhatCache() { delete text.load(); }

        // Set once, by whichever thread makes the text first; never changed after that.
        std::atomic<const std::string*> text{nullptr};
    };
    mutable WhatCache what_;
};

// A failed system call, reported with its errno the way the platform's POSIX error domain does.
class PosixError : public HostError {
public:
    explicit PosixError(int number) : number_(number) {}

    int number() const { return number_; }
    std::string domain() const override { return "NSPOSIXErrorDomain"; }
    long code() const override { return number_; }
    std::string description(HostLanguage language) const override;
    using HostError::description;

private:
    int number_;
};

} // namespace tessary
