// The Windows console's control handler, apart so that a test can call it
// (Wine never delivers the close event).
#pragma once

// Answers as the handler registered by openConsole answers the system for
// `event` (a CTRL_*_EVENT number): 0 (FALSE), so the system's default
// handling ends the process. The close, log-off and shut-down events run the
// clean-up that openConsole was given first; Ctrl+C and Ctrl+Break its
// interrupt clean-up.
int consoleControl(unsigned long event);
