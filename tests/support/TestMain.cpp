#include "support/TestEnvironment.h"
#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main (int argc, char** argv)
{
    using kestrove::rewrite::testing::processSandbox;
    using kestrove::rewrite::testing::removeProcessSandbox;
    using kestrove::rewrite::testing::stopVirtualDisplay;

    // A test process started by another (a child test: some crash or end themselves on purpose, which skips their
    // own clean-up) makes its temporary folders inside its parent's sandbox, which the parent removes at exit.
    constexpr const char* parentSandboxVariable = "TAVORINE_TEST_PARENT_SANDBOX";
    const bool childProcess = std::getenv (parentSandboxVariable) != nullptr;
    if (const char* parent = std::getenv (parentSandboxVariable))
    {
        const auto children = juce::File (juce::CharPointer_UTF8 (parent)).getChildFile ("children");
        if (children.createDirectory().wasOk())
            ::setenv ("TMPDIR", children.getFullPathName().toRawUTF8(), 1);
    }

    // Everything a test process might write goes into its own sandbox folder, removed at exit.
    const auto& sandbox = processSandbox();
    const auto settings = sandbox.getChildFile ("settings");
    const auto config = sandbox.getChildFile ("config");
    const auto music = sandbox.getChildFile ("music");
    for (const auto& folder : { settings, config, music })
        folder.createDirectory();

    ::setenv ("TAVORINE_SETTINGS_DIR", settings.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_MUSIC_DIR", music.getFullPathName().toRawUTF8(), 1);
    ::setenv ("HOME", sandbox.getFullPathName().toRawUTF8(), 1);
    ::setenv (parentSandboxVariable, sandbox.getFullPathName().toRawUTF8(), 1);
    // GStreamer keeps its plugin registry under HOME's cache, which is new for every test process: each would
    // rescan every installed plugin by forking the scanner from a process that already runs threads (under the
    // sanitizer such a child has been seen to hang on the allocator's lock before it execs). One registry for the
    // build, inherited by the tools a test starts, is scanned once; GStreamer replaces the file atomically and
    // rescans only plugins whose files changed.
    ::setenv ("GST_REGISTRY", TAVORINE_TEST_GST_REGISTRY, 0);
    // No beacon or LAN listener on the host's interfaces: the tests that pair on a LAN do it in namespaces of
    // their own and turn it on for the drivers they start there.
    ::setenv ("TAVORINE_LAN", "off", 1);
    // The windows the tests open are drawn by Mesa's software rasteriser on the virtual display. Its worker
    // threads (one per core, per window) cost more in hand-offs than they save on the small areas a window
    // repaints: drawing on the window's own render thread took a fifth less processor time for the same session
    // test, which matters most on a machine of two busy cores. Left as it is when the caller set it.
    ::setenv ("LP_NUM_THREADS", "0", 0);
    // GLib's settings kept in memory. JUCE asks "gsettings" for the desktop theme whenever a window asks for
    // dark mode and waits only 200 ms for it: on a loaded machine the command outlives its test, and GLib's
    // default backend then makes HOME/.cache/dconf in a sandbox the test has already removed.
    ::setenv ("GSETTINGS_BACKEND", "memory", 0);
    for (const char* legacy :
         { "KESTROVE_SETTINGS_DIR", "TAVORINE_BROKER_BASE", "KESTROVE_BROKER_BASE", "TAVORINE_CLOUD_API_BASE",
           "KESTROVE_CLOUD_API_BASE", "TAVORINE_SIM_TRANSPORT", "KESTROVE_SIM_TRANSPORT", "TAVORINE_USAGE_METRICS",
           "KESTROVE_USAGE_METRICS", "TAVORINE_ACCOUNT_BEARER", "TAVORINE_ACCOUNT_IDENTITY" })
        ::unsetenv (legacy);

    ::testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }

    // A child test may check what the product does at exit (the settings saved by its exit handler): it ends as
    // any process does.
    if (childProcess)
        return result;

    // The process ends here without its exit handlers and the libraries' destructors. A thread a library keeps
    // (GStreamer's, GLib's) or one of ours still on its way out after being stopped may run while those tear the
    // library's globals down: such test processes have passed and then crashed in a library thread at exit, and
    // the sanitizer, reporting it while its own exit leak check held the loader's lock, hung until the run's
    // time-out. What exit would do that matters is done here, the leak check included, while every library is
    // whole.
    stopVirtualDisplay();
    removeProcessSandbox();
    std::cout.flush();
    std::cerr.flush();
    std::fflush (nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // Exits with the sanitizer's code when it finds a leak.
    __lsan_do_leak_check();
#endif
    ::_exit (result);
}
