#pragma once

namespace tavrin {

// Hands the pages of freed heap memory that the allocator keeps for reuse
// back to the system (glibc's malloc_trim; nothing elsewhere). It walks the
// free lists of every arena: call it after a step that freed much (a bulk
// load, a flush), not per operation. Never fails.
void give_freed_heap_back();

}  // namespace tavrin
