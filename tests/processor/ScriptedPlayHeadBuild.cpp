// The headless host's scripted transport, built into this test executable too so that the tests drive the
// processor with exactly the play head the host tool gives the module.
#include "../../tools/host/ScriptedPlayHead.cpp"
