// kestrovad: the relay board server. Everything lives in the server's units
// so that it can be tested; this file only enters the main unit.
#include "main.h"

int main(int argc, char** argv) { return ServerMain(argc, argv); }
