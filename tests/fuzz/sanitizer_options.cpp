// Linked into every fuzz target: undefined behaviour ends the run like a
// crash, so that a campaign reports it as a finding instead of printing it
// and going on.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
