#pragma once

// The C allocator keeps what the program freed for its next allocations, in every thread's
// arena; a program that idles in the tray for hours should hand it back to the system.
namespace FreeMemory {

// Returns the allocator's free pages to the system. Takes a few milliseconds on a large heap.
void giveBack();

} // namespace FreeMemory
