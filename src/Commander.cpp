#include "Commander.h"
