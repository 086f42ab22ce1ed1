// Read by ThreadSanitizer's runtime at start-up, in the test executable it is linked into.
extern "C" const char* __tsan_default_options()
{
    return "halt_on_error=0:second_deadlock_stack=1:suppressions=" TAVOLIN_TSAN_SUPPRESSIONS;
}
