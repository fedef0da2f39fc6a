#include "core/heap_trim.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tavrin {

void give_freed_heap_back() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace tavrin
