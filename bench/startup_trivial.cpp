// The baseline of startup_bench: a C++ program that only prints a line.
#include <cstdio>

int main() {
    std::puts("trivial 0.1.0");
    return 0;
}
