// Entry point: the UPS daemon and its own control tool.
#include "core/startup.h"

int main(int argc, char** argv) { RunTernox(argc, argv); }
