# Mends to JUCE's module sources, made when the build is configured: the plug-in compiles a mended copy of a
# module's source in place of the original, and the rest of the module is read where it is installed.
#
# juce::ChildProcess (JUCE 7.0.5) closes the read end of its pipe twice once the output has been read: fclose of
# the stream it opened on the descriptor, then close of the descriptor itself. In a process whose other threads
# open files and sockets all the time, the second close can land on a number one of them has just been given (a
# take being written, a peer's socket). The window reaches it in every host: JUCE asks "gsettings" for the desktop
# theme and scale through it when a window opens. The mended destructor closes the descriptor once.
#
# Sets TAVORINE_JUCE_CORE_SOURCE, the juce_core translation unit to compile in its place.

set(_juceCore "${JUCE_MODULES_DIR}/juce_core")
set(_mendedCore "${CMAKE_BINARY_DIR}/juce_mended/juce_core")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${_juceCore}/juce_core.cpp" "${_juceCore}/native/juce_posix_SharedCode.h")

file(READ "${_juceCore}/native/juce_posix_SharedCode.h" _sharedCode)
# Debian's copy has Windows line ends; the copy is written with plain ones, line for line.
string(REPLACE "\r\n" "\n" _sharedCode "${_sharedCode}")
set(_doubleClose [=[
        if (readHandle != nullptr)
            fclose (readHandle);

        if (pipeHandle != 0)
            close (pipeHandle);]=])
set(_singleClose [=[
        // fclose closes the descriptor the stream was opened on.
        if (readHandle != nullptr)
            fclose (readHandle);
        else if (pipeHandle != 0)
            close (pipeHandle);]=])
string(FIND "${_sharedCode}" "${_doubleClose}" _at)
if(_at EQUAL -1)
    message(FATAL_ERROR "JUCE's ChildProcess destructor in ${_juceCore}/native/juce_posix_SharedCode.h is not the "
        "one cmake/JuceFixes.cmake mends: check whether this JUCE still closes its pipe twice, then update the mend.")
endif()
string(REPLACE "${_doubleClose}" "${_singleClose}" _sharedCode "${_sharedCode}")

# Its child also built the argument list with the allocator between fork and exec. Another thread can hold the
# allocator's lock at the moment of the fork, and the child then waits for it forever: seen as a forked test
# process spinning on the sanitizer allocator's lock long after its parent ended. The list is built before the fork.
set(_argvInChild [=[
                close (pipeHandles[1]);

                Array<char*> argv;

                for (auto& arg : arguments)
                    if (arg.isNotEmpty())
                        argv.add (const_cast<char*> (arg.toRawUTF8()));

                argv.add (nullptr);

                execvp]=])
set(_argvReady [=[
                close (pipeHandles[1]);

                execvp]=])
set(_beforeFork [=[
        int pipeHandles[2] = {};

        if (pipe (pipeHandles) == 0)
        {
            auto result = fork();]=])
set(_argvBeforeFork [=[
        // Built before the fork: between fork and exec the child may only make calls that take no lock.
        Array<char*> argv;

        for (auto& arg : arguments)
            if (arg.isNotEmpty())
                argv.add (const_cast<char*> (arg.toRawUTF8()));

        argv.add (nullptr);

        int pipeHandles[2] = {};

        if (pipe (pipeHandles) == 0)
        {
            auto result = fork();]=])
string(FIND "${_sharedCode}" "${_argvInChild}" _at)
string(FIND "${_sharedCode}" "${_beforeFork}" _forkAt)
if(_at EQUAL -1 OR _forkAt EQUAL -1)
    message(FATAL_ERROR "JUCE's ChildProcess start in ${_juceCore}/native/juce_posix_SharedCode.h is not the one "
        "cmake/JuceFixes.cmake mends: check whether this JUCE still allocates between fork and exec, then update "
        "the mend.")
endif()
string(REPLACE "${_argvInChild}" "${_argvReady}" _sharedCode "${_sharedCode}")
string(REPLACE "${_beforeFork}" "${_argvBeforeFork}" _sharedCode "${_sharedCode}")

# Written only when changed, so that configuring again does not recompile the module.
file(WRITE "${_mendedCore}/native/juce_posix_SharedCode.h.new" "${_sharedCode}")
file(COPY_FILE "${_mendedCore}/native/juce_posix_SharedCode.h.new" "${_mendedCore}/native/juce_posix_SharedCode.h"
    ONLY_IF_DIFFERENT)
file(COPY_FILE "${_juceCore}/juce_core.cpp" "${_mendedCore}/juce_core.cpp" ONLY_IF_DIFFERENT)

set(TAVORINE_JUCE_CORE_SOURCE "${_mendedCore}/juce_core.cpp")
# The copy finds the mended header beside it first; every other file it includes by a relative name is found in
# the installed module.
set_property(SOURCE "${TAVORINE_JUCE_CORE_SOURCE}" APPEND PROPERTY COMPILE_OPTIONS "-iquote${_juceCore}")
set_source_files_properties("${_juceCore}/juce_core.cpp" PROPERTIES HEADER_FILE_ONLY TRUE)
