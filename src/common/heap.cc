#include "common/heap.h"

#include <malloc.h>

namespace tolvenmark::common {

void give_back_free_memory() {
  ::malloc_trim(0);
}

}  // namespace tolvenmark::common
