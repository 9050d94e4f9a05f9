// The HTML report (--html FILE): one self-contained page that draws the
// listed files of the run (the files of the text report, in its order), the
// spread of their densities, a summary per directory and the problems met.
// The page's HTML, CSS and script are the files in report/html/; the run's
// data goes into it as one JSON text in a <script type="application/json">
// element, written so that no name can end that element.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "report/changes.h"
#include "report/problems.h"
#include "report/report_file.h"
#include "report/results.h"
#include "settings/settings.h"

// Takes the page's bytes in pieces, in order. Where one piece ends and the
// next begins, white space is allowed (between two tokens of the data).
using PageSink = std::function<void(std::string_view piece)>;

// The whole page for the sorted `list`, `problems` being the run's problems
// in the order of their lines. The same list, settings and problems give the
// same bytes. With `changes` (the changes since an earlier report), the page
// lists them too, each with its kind and path, the gone files among them;
// without, it holds nothing of them.
void composeHtmlPage(const ResultList& list, const Settings& settings,
                     const std::vector<ToldProblem>& problems, const PageSink& sink,
                     const std::vector<Change>* changes = nullptr);

// Writes the page to settings.htmlFile, with the run's `problems` kept so
// far. A page that cannot be written, or whose file this run measured (it is
// then left as it is), is one more: one line on the standard error, exit
// status 1.
void writeHtmlReport(const ResultList& list, const Settings& settings, Problems& problems);

// The same, the page file's fate in `file` (report/report_file.h): a page
// that is not whole is left unfinished.
void writeHtmlReport(const ResultList& list, const Settings& settings, Problems& problems,
                     ReportFile& file, const std::vector<Change>* changes = nullptr);

// `text` as the page's data holds a text: a JSON string when it is valid
// UTF-8, {"bytes":"<base64>"} otherwise, so that nothing of a name is lost.
// "<", ">", "&", U+2028 and U+2029 are escaped as well as what JSON needs, so
// the text can neither end the element that holds the data nor break the
// script that reads it.
void appendPageText(std::string& out, std::string_view text);

// The page draws a block's CHI as a level 0 to 63, floor(4 log2 CHI + 16.5)
// clamped (uniformly random blocks near 16, an even spread at 0), written as
// one character of "A-Za-z0-9-_". A file's strip in the table is 32 cells,
// each the lowest level of the blocks in its 32nd of the file, so that no
// short region of low density is lost.
char profileLevel(double chi);
