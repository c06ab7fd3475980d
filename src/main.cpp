// Entry point. Until the window exists this prints what Remote is.
#include <cstdio>

int main() {
    std::puts(
        "Remote 0.1.0: a library of saved connections and one live session at a time to a saved\n"
        "machine: an SSH terminal, a VNC viewer or a screen session to another of your devices.\n"
        "The window is not part of this build yet.");
    return 0;
}
