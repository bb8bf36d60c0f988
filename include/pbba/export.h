// Visibility control for the pbba shared library.
//
// The library is built with hidden visibility; every name that callers use
// carries PBBA_EXPORT. Static builds (the test and fuzz binaries) get the same
// attribute, which is harmless there.
#ifndef PBBA_EXPORT_H_
#define PBBA_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define PBBA_EXPORT __attribute__((visibility("default")))
#else
#define PBBA_EXPORT
#endif

#endif  // PBBA_EXPORT_H_
