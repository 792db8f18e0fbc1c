// How the module's symbols are seen from outside it.
#pragma once

// The module's entry points and openers are the only symbols it exports,
// with C linkage.
// A DLL's export table lists what is marked dllexport; an ELF module's
// dynamic symbols are those of default visibility.
#ifdef _WIN32
#define QUARN_EXPORT __declspec(dllexport)
#else
#define QUARN_EXPORT __attribute__((visibility("default")))
#endif

// A variable the module's own files share, kept out of the dynamic symbols
// (so that a load of it needs no indirection).  A DLL exports nothing it
// does not mark, so there the mark is not needed.
#ifdef _WIN32
#define QUARN_HIDDEN
#else
#define QUARN_HIDDEN __attribute__((visibility("hidden")))
#endif
