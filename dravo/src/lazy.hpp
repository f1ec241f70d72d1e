// Process-wide values built on first use and never freed, so they stay valid for threads and
// deferred actions that run while the process exits. The language makes the first build
// thread-safe: racing callers wait for the one initialiser and all get the same value.
#pragma once

// Defines `Type& name()` (declared in a header) returning the one leaked instance.
#define DRAVO_LAZY_STATIC(Type, name, ...)      \
  Type& name() {                                \
    static Type* value = new Type(__VA_ARGS__); \
    return *value;                              \
  }
