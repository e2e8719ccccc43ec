#include "RelayBoard.h"
