/*
 * Trims the glibc heap with no padding kept at its top.
 */
#include "platform/FreeMemory.h"

#include <malloc.h>

void FreeMemory::giveBack()
{
    ::malloc_trim(0);
}
