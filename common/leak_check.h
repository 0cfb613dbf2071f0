// Whether this build carries LeakSanitizer's check at exit (the sanitizer
// presets): GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
// Where it does, DEVCRED_LEAK_CHECK is defined and the sanitizer's interface
// included, so that a program can leave out what libraries it loads keep
// (the TPM's provider and its TSS libraries hold allocations to the end).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define DEVCRED_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DEVCRED_LEAK_CHECK 1
#endif
#endif
#ifdef DEVCRED_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif
