#pragma once

#include "plugin/PluginProcessor.h"

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::sessionpeer
{

/** The driver's chat and shared-file commands for one instance (the driver's own, or one of its track
    instances). Every result and every notice is printed; a line's free text always comes last ("text=..."), so
    it may hold spaces.

      chat TEXT [BAR]     send a chat line, tied to the bar when the last word is a number ("chat status=S")
      chat list           one "line ..." per message of the list, then "lines=N"
      share PATH          share a file ("share=1", or "share=0 text=WHY"; then "hook=fileShared ...")
      files               one "file ..." per row of the file list, then "files=N"
      save ID PATH        rebuild the file where the path says ("hook=attachmentSaved ...")
      stage ID            rebuild the file into the project cache ("hook=attachmentStaged ...")
      retry ID, discard ID  the list's actions ("notice kind=K title=... text=BODY")
      restore             bring discarded files back

    Hooks are printed as "hook=NAME" with the prefix given (an instance's "track=K "). */
class ChatFileCommands
{
public:
    ChatFileCommands (PluginProcessor& processor, juce::String prefix);

    /** False when the words are none of these commands. */
    bool handle (const juce::StringArray& words, const juce::String& line);

private:
    void installHooks();
    void say (const juce::String& text) const;
    void sendChat (const juce::StringArray& words, const juce::String& line);
    void listChat();
    void listFiles();
    void sayNotice (const AttachmentRelayService::Notice& notice) const;

    PluginProcessor& processor;
    const juce::String prefix;
};

} // namespace kestrove::rewrite::sessionpeer
