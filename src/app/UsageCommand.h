#pragma once
// `velmar-share admin usage`: who used how much, from the day files the
// running program writes under <home>/usage/.
#include <iosfwd>
#include <string>
#include <vector>

namespace vs {

// args are the words after "usage". 0 done, 2 usage error.
int RunUsageCommand(const std::string& home, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err);

} // namespace vs
