#include "agent/delivery/spool.h"
