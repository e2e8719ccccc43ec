#include "rs232.h"
