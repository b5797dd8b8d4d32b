// The vellomar executable: a thin main over the command-line library.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        std::puts("vellomar " VELLOMAR_VERSION);
        return 0;
    }
    std::fputs("Usage: vellomar <COMMAND>\n", stderr);
    return 2;
}
