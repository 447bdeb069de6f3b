/*
 * Environment variables set for the length of a scope. Tests of what reads the environment set
 * it through this, so that every variable ends as it began: set to the same text, or unset.
 */
#ifndef RIVA_SCOPED_ENVIRONMENT_H
#define RIVA_SCOPED_ENVIRONMENT_H

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    /* Each pair is a name and its value for the scope; a NULL value unsets the variable. */
    ScopedEnvironment(std::initializer_list<std::pair<const char *, const char *>> settings) {
        for (const auto &setting : settings)
            set(setting.first, setting.second);
    }
    ~ScopedEnvironment() {
        for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
            if (saved->wasSet)
                setenv(saved->name.c_str(), saved->value.c_str(), 1);
            else
                unsetenv(saved->name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

    void set(const char *name, const char *value) {
        const char *old = std::getenv(name);
        saved_.push_back(Saved{name, old ? old : "", old != nullptr});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    struct Saved {
        std::string name, value;
        bool wasSet;
    };
    std::vector<Saved> saved_;
};

} // namespace testsupport

#endif
