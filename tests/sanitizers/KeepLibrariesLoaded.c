// Preloaded into every process of the sanitizer pass (scripts/test.sh): dlclose does nothing, so
// libraries stay mapped until the process ends. JUCE closes the X11 libraries it opened at shut-down,
// and hosts close plug-in modules; LeakSanitizer then meets allocations made by code that is no longer
// mapped, and can neither name nor suppress them.
int dlclose (void* handle)
{
    (void) handle;
    return 0;
}
