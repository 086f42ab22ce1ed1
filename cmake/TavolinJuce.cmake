# One static library holds the JUCE modules for every host-side target (the app, the scanner,
# the tests and the benchmarks), so a clean build compiles them once instead of once per target.

pkg_check_modules(TAVOLIN_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisenc vorbisfile ogg)
pkg_check_modules(TAVOLIN_JACK REQUIRED IMPORTED_TARGET jack)

# tavolin_add_juce_library(<name>): the JUCE modules with the project's settings, as one static library.
# Called once for tavolin_juce, and again for the copy the ThreadSanitizer run of the program instruments.
function(tavolin_add_juce_library name)
    add_library(${name} STATIC)

    target_link_libraries(${name}
        PRIVATE
            juce::juce_audio_utils
            juce::juce_audio_processors
            juce::juce_audio_devices
            juce::juce_audio_formats
            juce::juce_gui_extra
            juce::juce_dsp
        PUBLIC
            juce::juce_recommended_config_flags
            juce::juce_recommended_warning_flags
            PkgConfig::TAVOLIN_CODECS
            PkgConfig::TAVOLIN_JACK
            juce::pkgconfig_JUCE_IMG_LINUX_DEPS
            Threads::Threads
            ${CMAKE_DL_LIBS})

    target_compile_definitions(${name}
        PUBLIC
            JUCE_WEB_BROWSER=0
            JUCE_USE_CURL=0
            JUCE_PLUGINHOST_VST3=1
            JUCE_PLUGINHOST_LADSPA=0
            JUCE_PLUGINHOST_LV2=0
            JUCE_JACK=1
            JUCE_ALSA=1
            JUCE_MODAL_LOOPS_PERMITTED=1
            JUCE_DISPLAY_SPLASH_SCREEN=0
            JUCE_USE_DARK_SPLASH_SCREEN=1
            JUCE_REPORT_APP_USAGE=0
            JUCE_STRICT_REFCOUNTEDPOINTER=1
            JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
            JUCE_APPLICATION_NAME_STRING="Tavolin"
            JUCE_APPLICATION_VERSION_STRING="${PROJECT_VERSION}"
        INTERFACE
            $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)

    target_include_directories(${name}
        INTERFACE
            $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)

    # JUCE's module headers are system headers to us: keep our warnings about our own code.
    set_target_properties(${name} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        VISIBILITY_INLINES_HIDDEN ON
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden)

    # GCC 12 mistakes JUCE 7's listener-list iterators for dangling pointers in optimised builds and
    # fills the build output with them; only the modules' own compilation is quietened.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-dangling-pointer>)
endfunction()

tavolin_add_juce_library(tavolin_juce)

# Common settings for the project's own libraries and programs.
function(tavolin_configure_target target)
    target_compile_features(${target} PUBLIC cxx_std_17)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
