/*
 * Returns Arrow's own system-allocator pool; callers must not delete it.
 */
#include "storage/arrow_pool.h"

#include <arrow/memory_pool.h>

namespace tavrin {

arrow::MemoryPool* storage_memory_pool() { return arrow::system_memory_pool(); }

}  // namespace tavrin
