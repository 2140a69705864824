#pragma once

// Which sanitizer runtime the test code is built against, for the probes that have to count allocations and
// locks differently under each: KS_TEST_UNDER_ASAN and KS_TEST_UNDER_TSAN are 1 or 0.

#if defined(__SANITIZE_ADDRESS__)
#define KS_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef KS_TEST_UNDER_ASAN
#define KS_TEST_UNDER_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define KS_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KS_TEST_UNDER_TSAN 1
#endif
#endif
#ifndef KS_TEST_UNDER_TSAN
#define KS_TEST_UNDER_TSAN 0
#endif
