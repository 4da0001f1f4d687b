#include "torma/orn/orn_fields/orn_fields.h"
