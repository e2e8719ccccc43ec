#include "Auth.h"
