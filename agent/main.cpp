#include "agent/startup.h"

int main(int argc, char** argv) { return vestro::RunAgent(argc, argv); }
