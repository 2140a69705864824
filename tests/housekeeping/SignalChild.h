#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrove::rewrite::testing
{
/** How a child that is meant to crash ended: by a signal, or by exiting. */
struct ChildEnd
{
    bool started = false;
    bool signalled = false;
    int signal = 0;
    int exitCode = -1;
    juce::String output;
};

/** The sanitizers leave the fatal signals alone in the child: the reporter and the host under test own them. */
inline std::map<std::string, std::string> crashChildSanitizerOptions()
{
    const std::string off = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
                            "detect_leaks=0:allow_user_segv_handler=1";
    return { { "ASAN_OPTIONS", off }, { "UBSAN_OPTIONS", off + ":print_stacktrace=0" } };
}

/** Runs the program with the extra environment and waits for it (bounded: a child still running after
    timeoutMs is killed and reported as not signalled by its own crash). */
inline ChildEnd runCrashingChild (const juce::StringArray& arguments, std::map<std::string, std::string> environment,
                                  const juce::File& outputFile, int timeoutMs = 60000)
{
    for (const auto& [name, value] : crashChildSanitizerOptions())
        environment.emplace (name, value);

    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry (*e);
        if (environment.count (entry.substr (0, entry.find ('='))) == 0)
            envText.push_back (entry);
    }
    for (const auto& [name, value] : environment)
        envText.push_back (name + "=" + value);

    std::vector<std::string> argText;
    for (const auto& argument : arguments)
        argText.push_back (argument.toStdString());

    std::vector<char*> argv, envp;
    for (auto& a : argText)
        argv.push_back (a.data());
    argv.push_back (nullptr);
    for (auto& e : envText)
        envp.push_back (e.data());
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    const auto outputPath = outputFile.getFullPathName().toStdString();
    posix_spawn_file_actions_addopen (&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);

    ChildEnd end;
    pid_t pid = 0;
    end.started = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy (&actions);
    if (! end.started)
        return end;

    int status = 0;
    const auto start = juce::Time::getMillisecondCounter();
    while (::waitpid (pid, &status, WNOHANG) == 0)
    {
        if ((int) (juce::Time::getMillisecondCounter() - start) > timeoutMs)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, &status, 0);
            end.output = outputFile.loadFileAsString();
            return end;
        }
        juce::Thread::sleep (10);
    }

    end.signalled = WIFSIGNALED (status);
    end.signal = end.signalled ? WTERMSIG (status) : 0;
    end.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    end.output = outputFile.loadFileAsString();
    return end;
}

/** The reports a folder holds: the stems of its ".json" files. */
inline juce::StringArray reportStems (const juce::File& folder)
{
    juce::StringArray stems;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.json"))
        stems.add (file.getFileNameWithoutExtension());
    stems.sort (false);
    return stems;
}

inline int fileMode (const juce::File& file)
{
    struct stat status
    {
    };
    return ::stat (file.getFullPathName().toRawUTF8(), &status) == 0 ? (int) (status.st_mode & 0777) : -1;
}
} // namespace kestrove::rewrite::testing
