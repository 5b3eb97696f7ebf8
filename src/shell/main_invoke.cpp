/*
 * Refuses a call without a command name (usage text, exit code 2), and otherwise exits with 1.
 */
#include <cstdio>

int main(int argc, char** argv) {
    (void)argv;
    if (argc < 2) {
        std::fputs("usage: vorlanestudio-invoke NAME [JSON]\n", stderr);
        return 2;
    }
    // A given name, with or without JSON, still ends with status 1.
    return 1;
}
