// The vellomar executable: start-up, the command line and the dispatcher live in vellomar::cli.
#include "cli/startup.hpp"

int main(int argc, char** argv) { return vellomar::cli::entry_point(argc, argv); }
