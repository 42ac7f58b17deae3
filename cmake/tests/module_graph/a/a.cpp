#include "a/a.h"
#include "b/b.h"
#include "talvenor/log/log.h"

#include <vector>
