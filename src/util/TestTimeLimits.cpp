#include "util/TestTimeLimits.h"

namespace kobu {

TestTimeLimits testTimeLimits;

}  // namespace kobu
