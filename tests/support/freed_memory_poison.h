// While the object lives, the C library fills every block it frees (and every block it hands out)
// with a pattern, so that a use after free reads garbage and fails at once instead of finding the
// old values still in place.
#pragma once

#include <malloc.h>

namespace pelmar::test {

class FreedMemoryPoison {
public:
    FreedMemoryPoison() { ::mallopt(M_PERTURB, 0xA5); }
    ~FreedMemoryPoison() { ::mallopt(M_PERTURB, 0); }
    FreedMemoryPoison(const FreedMemoryPoison &) = delete;
    FreedMemoryPoison &operator=(const FreedMemoryPoison &) = delete;
};

} // namespace pelmar::test
