// kestrovad: the relay board server. Everything lives in the main unit so
// that it can be tested; this file only enters it.
#include "main.h"

int main(int argc, char** argv) { return ServerMain(argc, argv); }
