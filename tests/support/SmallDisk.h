#pragma once

// A disk that is full once a given number of pages has been written: a tmpfs of that size, mounted on a fresh
// folder and unmounted with the object.

#include "support/TestEnvironment.h"

#include <juce_core/juce_core.h>

#include <sys/mount.h>
#include <unistd.h>

namespace kestrove::rewrite::testing
{

class SmallDisk
{
public:
    static juce::int64 pageBytes() { return static_cast<juce::int64> (::sysconf (_SC_PAGESIZE)); }
    static juce::int64 pagesFor (juce::int64 bytes) { return (bytes + pageBytes() - 1) / pageBytes(); }

    /** A tmpfs holding exactly pages pages of file data (at least one). */
    explicit SmallDisk (juce::int64 pages)
    {
        if (::geteuid() != 0)
        {
            why = "mounting a tmpfs needs root";
            return;
        }
        folder = dir / "disk";
        folder.createDirectory();
        const auto options = "size=" + juce::String (std::max<juce::int64> (1, pages) * pageBytes());
        isMounted = ::mount ("tavorine-test", folder.getFullPathName().toRawUTF8(), "tmpfs", MS_NOSUID | MS_NODEV,
                             options.toRawUTF8()) == 0;
        if (! isMounted)
            why = "could not mount a tmpfs";
    }

    ~SmallDisk()
    {
        if (isMounted)
            ::umount2 (folder.getFullPathName().toRawUTF8(), MNT_DETACH);
    }

    SmallDisk (const SmallDisk&) = delete;
    SmallDisk& operator= (const SmallDisk&) = delete;

    bool mounted() const noexcept { return isMounted; }
    const juce::String& whyNot() const noexcept { return why; }
    const juce::File& path() const noexcept { return folder; }
    juce::File operator/ (const juce::String& child) const { return folder.getChildFile (child); }

private:
    TempDir dir { "tv-small-disk" };
    juce::File folder;
    bool isMounted = false;
    juce::String why;
};

} // namespace kestrove::rewrite::testing
