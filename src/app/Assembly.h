#pragma once
// Puts the program together: the document class, the hooks of every layer
// above the engine, and the administration command line.
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace vs {

class EngineDoc;
class Reactor;
class RegistryStore;

std::unique_ptr<EngineDoc> CreateDocument(Reactor& reactor, RegistryStore& registry, const std::string& home);
// Proxy, page cache, dial-up and mail hooks, before the engine starts.
void InstallEngineParts(EngineDoc& doc);
// What follows the frame's creation (the database load of the first display).
void AfterFrameCreated(EngineDoc& doc);
// Loads the database file again after an administration command changed it,
// unless the running program holds edits of its own that are not saved.
void ReloadDatabase(EngineDoc& doc);
int RunAdmin(const std::string& home, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err);

} // namespace vs
