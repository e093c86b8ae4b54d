#pragma once
// What the processor can do beyond the baseline the program is built for, for code built twice
// (baseline and [[gnu::target("avx2")]]) that picks its build at run time.

#if defined(__x86_64__) || defined(__i386__)
#define AGENT_X86 1
#else
#define AGENT_X86 0
#endif

namespace agent {

#if AGENT_X86
// Asked of the processor once.
inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace agent
