#pragma once
// `velmar-share admin config ...`: the settings of the Preferences pages from
// the command line, with the pages' own checks and messages, and the engine
// values no page shows (the "Advanced" group). A change is
// written to <home>/registry.reg atomically; a refusal leaves the file as it
// was. The caller tells a running program to reload.
#include <iosfwd>
#include <string>
#include <vector>

namespace vs {

class EngineDoc;

// args are the words after "config". 0 done, 1 refused (the message is on
// err), 2 usage error.
int RunConfigCommand(const std::string& home, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err);

// The running program's side of a reload request: the live configuration is
// read again and the listeners follow the protocol table.
void ReloadConfiguration(EngineDoc& doc);

// Start-up of a home without a configuration: the fresh-home rule of the
// connection (see ApplyFreshHomeRule), said in one line on stderr.
void PrepareNewHome(EngineDoc& doc);

} // namespace vs
