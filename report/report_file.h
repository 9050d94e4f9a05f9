// What becomes of a report file (-o, --html) in a run that memory cut short.
#pragma once

// The writer is told whether its report is whole. One that is not (memory
// ran out before every file was measured) never takes the place of its name,
// however well it is written: its file is left unfinished, and closeAllFiles
// puts it under NAME.partial. `unfinished` is true from the moment the file
// is made until it takes its name, so that the caller learns of a file left
// unfinished also when memory runs out while the report is written.
struct ReportFile {
    bool whole = true;
    bool unfinished = false;
};
