#include "common/heap.h"

#include <malloc.h>

namespace tolvenmark::common {

void give_back_free_memory() {
  ::malloc_trim(0);
}

void keep_heap_thresholds_fixed() {
  // Blocks from 256 KiB are mapped and unmapped on their own; a top of more
  // than 1 MiB is given back as it forms.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace tolvenmark::common
