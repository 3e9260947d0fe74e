// Exports one function under its unmangled C name, returning 42.
extern "C" __attribute__((visibility("default"))) int TovModuleFixtureAnswer() { return 42; }
