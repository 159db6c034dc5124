#pragma once
// A user's locale for the whole process, the way a desktop program takes it at
// start (setlocale(LC_ALL, "")), put back when the object goes. The C library's
// locale belongs to the process, not to a thread: switch before any of our
// threads start and let it go after they have ended.
#include <clocale>
#include <string>

namespace dztest {

class UserLocale {
public:
    explicit UserLocale(const char* name) {
        if (const char* old = std::setlocale(LC_ALL, nullptr)) previous_ = old;
        active_ = std::setlocale(LC_ALL, name) != nullptr;
    }
    ~UserLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;

    // False when the machine lacks the locale (scripts/install-deps.sh generates
    // the ones the tests use); the test then skips.
    bool active() const { return active_; }

private:
    std::string previous_ = "C";
    bool active_ = false;
};

} // namespace dztest

// Skips the running test when the locale is missing.
#define DZ_USER_LOCALE_OR_SKIP(var, name)                                                          \
    ::dztest::UserLocale var(name);                                                                \
    if (!var.active()) GTEST_SKIP() << name " is not installed (scripts/install-deps.sh makes it)"
