#include "RBSettings.h"
