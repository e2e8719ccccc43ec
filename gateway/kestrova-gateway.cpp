// kestrova-gateway: bridges Kestrova servers to MQTT (and Home Assistant).
#include "Gateway.h"

int main(int argc, char** argv) { return kestrova::gateway::RunGateway(argc, argv); }
