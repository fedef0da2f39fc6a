// The memory pool of the Arrow and Parquet calls that write, read and merge
// SSTs and that read the files of a bulk load.
//
// Arrow's default pool (mimalloc in the builds we link) hands freed pages
// back to the operating system shortly after they are freed, so the bulk
// paths, which allocate and free hundreds of megabytes of batches, column
// chunks and compression buffers, fault fresh zeroed pages in again and
// again; on a virtual machine each of those faults can cost the host a page
// of its own, and the returns contend with the page faults of our other
// threads. The system allocator keeps freed memory for the next batch. The
// Parquet loader reads and decodes its input here too: each row group's
// column chunks and arrays would otherwise come back as fresh large pages.
// Buffers handed to Python keep their pool and are freed through it
// whatever pool the caller's pyarrow uses.
#pragma once

namespace arrow {
class MemoryPool;
}  // namespace arrow

namespace tavrin {

arrow::MemoryPool* storage_memory_pool();

}  // namespace tavrin
