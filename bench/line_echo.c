// The floor of a standard-input server's round trip: each line read is written back at once, in
// one write, as the MCP server writes its answer.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
    char* line = NULL;
    size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&line, &capacity, stdin)) > 0) {
        if (write(STDOUT_FILENO, line, (size_t)n) != n) return 1;
    }
    free(line);
    return 0;
}
