// The in-memory host's console: it keeps every byte written.
#include "host/console.h"

#include "host/fake/fake_host.h"
#include "host/fake/state.h"

using namespace fake_state;

namespace {

// Callers hold the host lock. A closed console drops the text and answers 0; a set error is
// returned with nothing kept, but the call has already been logged.
int consoleWrite(const char* what, std::string_view text, std::string_view lineEnd) {
    State& s = state();
    if (!s.consoleOpen) return 0;
    if (s.consoleLogged) note(std::string(what) + " " + std::string(text));
    if (s.consoleError != 0) return s.consoleError;
    s.console.append(text);
    s.console.append(lineEnd);
    return 0;
}

}  // namespace

// The clean-up is kept for hangUp; the interrupt clean-up is ignored here.
void openConsole(CleanupRoutine cleanup, CleanupRoutine) {
    Hold hold(hostLock());
    state().cleanup = cleanup;
    state().consoleOpen = true;
}

bool consoleShowsUnicode() {
    Hold hold(hostLock());
    return state().consoleUnicode;
}

int print(std::string_view text) {
    Hold hold(hostLock());
    // Returns before the log, so an empty print leaves no trace, whereas an empty printLine is
    // logged and adds CR LF.
    if (text.empty()) return 0;
    return consoleWrite("print", text, "");
}

int printLine(std::string_view text) {
    Hold hold(hostLock());
    return consoleWrite("printLine", text, "\r\n");
}

void printError(std::string_view text) {
    Hold hold(hostLock());
    state().errors.append(text);
    state().errors.push_back('\n');
}

void closeConsole() {
    Hold hold(hostLock());
    state().consoleOpen = false;
}

namespace fake {

void setConsoleUnicode(bool shows) {
    Hold hold(hostLock());
    state().consoleUnicode = shows;
}

void logConsoleCalls(bool on) {
    Hold hold(hostLock());
    state().consoleLogged = on;
}

// Runs the clean-up on the calling thread with the host lock held.
void hangUp() {
    Hold hold(hostLock());
    if (state().cleanup) state().cleanup();
}

// The reference is to the live buffer, so later writes show through it; the lock covers only
// fetching it.
const std::string& consoleOutput() {
    Hold hold(hostLock());
    return state().console;
}

const std::string& errorOutput() {
    Hold hold(hostLock());
    return state().errors;
}

}  // namespace fake
