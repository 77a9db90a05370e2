// Sets and removes environment variables of the test process, on Linux and Windows.
#pragma once

#include <cstdlib>
#include <string>

namespace orva::test {

inline void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows: it has no empty variables.
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");
#else
    ::unsetenv(name);
#endif
}

}  // namespace orva::test
