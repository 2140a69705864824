/*
 * Turns chat and shared-file command lines into calls on one PluginProcessor and prints what comes
 * back. The constructor installs hooks that print events the processor reports, while handle picks
 * a command from its words and prints the direct answer. The same line is also passed whole,
 * because free text and paths are cut from it with their spacing intact. Output goes through the
 * member say, which puts this instance's prefix in front.
 */
#include "sessionpeer/ChatFileCommands.h"

#include "sessionpeer/SessionCommands.h"

namespace kestrove::rewrite::sessionpeer
{

namespace
{
juce::String flag (bool on)
{
    return on ? "1" : "0";
}

/** The command's text: the line after its first `words` words. */
juce::String textAfter (const juce::String& line, int words)
{
    // For "save 3 my file.wav" and two words, the first pass leaves "3 my file.wav" and the second
    // "my file.wav". When no space is left to cut at, the result is empty.
    auto rest = line.trimStart();
    for (int i = 0; i < words; ++i)
        rest = rest.fromFirstOccurrenceOf (" ", false, false).trimStart();
    return rest;
}

// Accepts digits with or without leading minus signs; the last test turns away a word made of
// minus signs alone.
bool isNumber (const juce::String& word)
{
    return word.isNotEmpty() && word.trimCharactersAtStart ("-").containsOnly ("0123456789") &&
           word.trimCharactersAtStart ("-").isNotEmpty();
}
} // namespace

ChatFileCommands::ChatFileCommands (PluginProcessor& p, juce::String linePrefix)
    : processor (p), prefix (std::move (linePrefix))
{
    installHooks();
}

void ChatFileCommands::say (const juce::String& text) const
{
    // The qualified name is needed: a plain say here would find this member again and recurse
    // without end.
    sessionpeer::say (prefix + text);
}

// The hooks capture this, so the object has to stay alive and in place for as long as the
// processor may call them. They also read prefix, which is already set because the constructor
// calls this from its body.
void ChatFileCommands::installHooks()
{
    processor.onChatLine = [this] (std::uint32_t slot, const juce::String& author, const juce::String& text, int bar)
    {
        say ("hook=chatLine slot=" + juce::String ((int) slot) + " bar=" + juce::String (bar) +
             " author=" + author.replaceCharacter (' ', '_') + " text=" + text);
    };
    processor.onChatHubChanged = [this] { say ("hook=chatHubChanged"); };
    // Builds a hook that prints its own name with a count. Only the pointer to the name is kept,
    // which works because the names passed are string literals.
    const auto counted = [this] (const char* name)
    { return [this, name] (int count) { say (juce::String ("hook=") + name + " count=" + juce::String (count)); }; };
    processor.onSharedFilesClearedAsHub = counted ("sharedFilesClearedAsHub");
    processor.onCarriedFilesCleared = counted ("carriedFilesCleared");
    processor.onSharedFilesWithdrawn = counted ("sharedFilesWithdrawn");
    processor.onOwnFilesWithdrawn = counted ("ownFilesWithdrawn");
    processor.onFileShareResult = [this] (bool ok, const juce::String& message)
    { say ("hook=fileShared ok=" + flag (ok) + " text=" + message); };
    processor.onAttachmentStaged = [this] (int id, bool ok, const juce::String& message)
    { say ("hook=attachmentStaged id=" + juce::String (id) + " ok=" + flag (ok) + " text=" + message); };
    processor.onAttachmentSaved = [this] (int id, bool ok, const juce::String& message)
    { say ("hook=attachmentSaved id=" + juce::String (id) + " ok=" + flag (ok) + " text=" + message); };
}

// True means the command was recognised, not that it succeeded: a refused share still returns
// true. A wrong word count or a non-numeric id falls through to false. Reading past the end of a
// juce::StringArray gives an empty string, so words[1] may be compared before the size is checked.
bool ChatFileCommands::handle (const juce::StringArray& words, const juce::String& line)
{
    const auto& command = words[0];
    auto& attachments = processor.getAttachments();

    // Must come before the general chat branch, which would send "list" as a message. With a third
    // word, as in "chat list 5", the text "list" is sent, tied to bar 5.
    if (command == "chat" && words[1] == "list" && words.size() == 2)
        listChat();
    else if (command == "chat" && words.size() >= 2)
        sendChat (words, line);
    else if (command == "files" && words.size() == 1)
        listFiles();
    else if (command == "share" && words.size() >= 2)
    {
        juce::String error;
        // A relative path is resolved against the working directory, while getChildFile takes an
        // absolute path as it is.
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (textAfter (line, 1));
        if (attachments.sendFileAttachment (file, error))
            say ("share=1");
        else
            say ("share=0 text=" + error);
    }
    else if (command == "save" && words.size() >= 3 && isNumber (words[1]))
    {
        const auto target = juce::File::getCurrentWorkingDirectory().getChildFile (textAfter (line, 2));
        // A notice is printed in place of the "saving=" line; without one, the outcome is left to
        // the attachmentSaved hook.
        if (const auto notice = attachments.saveFileAttachmentAs (words[1].getIntValue(), target))
            sayNotice (*notice);
        else
            say ("saving=" + words[1]);
    }
    else if (command == "stage" && words.size() == 2 && isNumber (words[1]))
    {
        attachments.stageFileAttachment (words[1].getIntValue());
        say ("staging=" + words[1]);
    }
    else if (command == "retry" && words.size() == 2 && isNumber (words[1]))
        sayNotice (attachments.retryFileAttachment (words[1].getIntValue()));
    else if (command == "discard" && words.size() == 2 && isNumber (words[1]))
        sayNotice (attachments.discardFileAttachment (words[1].getIntValue()));
    else if (command == "restore" && words.size() == 1)
    {
        if (const auto notice = attachments.restoreDiscardedAttachments())
            sayNotice (*notice);
        else
            say ("restore=0");
    }
    else
        return false;
    return true;
}

// "chat see you 12" sends "see you" with bar 12. "chat 12" has only two words, so it sends "12" as
// text and bar stays -1, the value used when no bar is given.
void ChatFileCommands::sendChat (const juce::StringArray& words, const juce::String& line)
{
    auto text = textAfter (line, 1);
    int bar = -1;
    if (words.size() >= 3 && isNumber (words[words.size() - 1]))
    {
        bar = words[words.size() - 1].getIntValue();
        text = text.upToLastOccurrenceOf (" ", false, false).trimEnd();
    }
    auto& chat = processor.getChatRelay();
    // Taken before sending, so that messagesAfter returns only what is newer; the last of those
    // supplies the status, or 0 is printed if there are none.
    const auto before = chat.newestMessageId();
    chat.sendChat (text, bar);
    const auto sent = chat.messagesAfter (before);
    say ("chat status=" + juce::String (sent.empty() ? 0 : (int) sent.back().status));
}

void ChatFileCommands::listChat()
{
    const auto messages = processor.getChatRelay().messagesAfter (0);
    for (const auto& message : messages)
        say ("line id=" + juce::String (message.id) + " slot=" + juce::String (message.slot) +
             " mine=" + flag (message.mine) + " status=" + juce::String ((int) message.status) +
             " bar=" + juce::String (message.bar) + " author=" + message.author.replaceCharacter (' ', '_') +
             " text=" + message.text);
    say ("lines=" + juce::String ((int) messages.size()));
}

void ChatFileCommands::listFiles()
{
    const auto rows = processor.getAttachments().getFileAttachments();
    // Fields are separated by spaces, so spaces inside sender and stagedPath are replaced; name
    // comes last and keeps its own.
    for (const auto& row : rows)
        say ("file id=" + juce::String (row.id) + " slot=" + juce::String ((int) row.slot) + " size=" +
             juce::String (row.size) + " parts=" + juce::String (row.parts) + " here=" + juce::String (row.partsHere) +
             " complete=" + flag (row.complete) + " failed=" + flag (row.failed) + " busy=" + flag (row.busy) +
             " mine=" + flag (row.mine) + " viaHub=" + flag (row.viaHub) + " relay=" + juce::String (row.relayState) +
             " hubParts=" + juce::String (row.hubParts) + " sender=" + row.sender.replaceCharacter (' ', '_') +
             " staged=" + row.stagedPath.replaceCharacter (' ', '?') + " name=" + row.name);
    say ("files=" + juce::String ((int) rows.size()));
}

void ChatFileCommands::sayNotice (const AttachmentRelayService::Notice& notice) const
{
    say ("notice kind=" + juce::String (notice.kind) + " title=" + notice.title.replaceCharacter (' ', '_') +
         " text=" + notice.body);
}

} // namespace kestrove::rewrite::sessionpeer
