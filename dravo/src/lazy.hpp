// Process-wide values built on first use and never freed (so they stay valid for threads and
// deferred actions that run during process exit). Initialisation runs once; C++ makes the
// function-local static thread-safe.
#pragma once


// Declares `Type& name()` returning one leaked, lazily built instance.
#define DRAVO_LAZY_STATIC(Type, name, ...) \
  inline Type& name() {                    \
    static Type* value = new Type(__VA_ARGS__); \
    return *value;                         \
  }
