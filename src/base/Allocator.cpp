#include "base/Allocator.h"

#include <malloc.h>

bool TuneAllocator()
{
    // 0: no block is small enough for a fast bin.
    return mallopt(M_MXFAST, 0) == 1;
}
