// Process entry of the desktop client.
#include "common/log.h"

int main() {
  tolvenmark::common::log::init(tolvenmark::common::log::Level::kWarn);
  return 0;
}
