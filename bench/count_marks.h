// The marks between which devkit/qemu-insn's counter counts: close() of two
// descriptors that cannot exist fails at once and changes nothing, and the
// counter sees the system call.
#pragma once

#include <unistd.h>

namespace gravemaw::bench {

inline void markCountStart() { (void)close(-1000001); }
inline void markCountStop() { (void)close(-1000002); }

}  // namespace gravemaw::bench
