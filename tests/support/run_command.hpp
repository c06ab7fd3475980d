// Runs a shell command for a test and returns what it printed on standard output.
#pragma once

#include <cstdio>
#include <string>

namespace remote::testing {

inline std::string run_command(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

}  // namespace remote::testing
