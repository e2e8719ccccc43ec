#include "crc8.h"
